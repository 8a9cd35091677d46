/*
 * Builds the PATH for child processes from the node's own PATH, the directories the user's shell
 * reports, fixed tool directories, and bin directories under the home directory. augmented_path
 * gathers these sources from the environment. login_shell_dirs runs probe_shell_dirs once per
 * process and keeps the result in a function-local static. compose_path concatenates all pieces
 * and drops repeats. Each shell probe is a run_capture of the shell whose output is split at
 * colons.
 */
#include "proc/path.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "proc/capture.hpp"
#include "proc/env.hpp"
#include "version.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::proc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept; e.g. "a::b:" gives "a", "", "b", "". compose_path drops them later.
void split_colon(std::string_view s, std::vector<std::string>& out) {
  for (;;) {
    auto colon = s.find(':');
    out.emplace_back(s.substr(0, colon));
    if (colon == std::string_view::npos) return;
    s.remove_prefix(colon + 1);
  }
}

std::vector<std::string> probe_one(const std::string& shell, std::vector<std::string> args,
                                   const ShellProbeLimits& limits) {
  Command cmd(shell, std::move(args));
  cmd.env = env::for_child({}, env::PathChoice::inherited);
  cmd.in = Stdio::null();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::null();
  cmd.group = Group::new_session;  // away from the node's terminal and group
  RunOptions opts;
  opts.timeout = limits.timeout;
  opts.term_grace = limits.term_grace;
  opts.kill_wait = limits.kill_wait;
  opts.max_bytes = 1024 * 1024;
  auto r = run_capture(std::move(cmd), opts);
  std::vector<std::string> dirs;
  // A failed or timed-out probe contributes no directories instead of an error, which is what lets
  // augmented_path never fail.
  if (!r.ok() || r->timed_out) return dirs;
  // Trimming drops the newline printenv writes at the end; everything in between is split at
  // colons as it is.
  std::string_view text = trim(r->out.bytes);
  if (text.empty()) return dirs;
  split_colon(text, dirs);
  return dirs;
}

}  // namespace

std::vector<std::string> nvm_bin_dirs(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::vector<std::pair<version::Version, fs::path>> entries;
  std::error_code ec;
  const fs::path base = home / ".nvm" / "versions" / "node";
  // The error_code overloads keep a missing or unreadable directory from throwing; it yields an
  // empty list.
  fs::directory_iterator it(base, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error partway through the listing stops it but keeps the entries already read.
    if (ec) break;
    const fs::path name = it->path().filename();
    entries.emplace_back(version::parse(utf8::lossy(name.native())), it->path());
  }
  // stable_sort with > puts the newest version first and keeps listing order among equal versions.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [v, p] : entries) out.push_back(utf8::lossy((p / "bin").native()));
  return out;
}

std::string compose_path(const PathSources& sources) {
  std::vector<std::string> pieces;
  if (sources.path) split_colon(*sources.path, pieces);
  pieces.insert(pieces.end(), sources.shell_dirs.begin(), sources.shell_dirs.end());
  for (const char* fixed : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) pieces.emplace_back(fixed);
  if (sources.home) {
    pieces.push_back(utf8::lossy((*sources.home / ".local/bin").native()));
    pieces.push_back(utf8::lossy((*sources.home / ".cargo/bin").native()));
    auto nvm = nvm_bin_dirs(*sources.home);
    pieces.insert(pieces.end(), std::make_move_iterator(nvm.begin()), std::make_move_iterator(nvm.end()));
  }
  std::string out;
  // The set holds views into `pieces`, which is neither changed nor freed during the loop, so the
  // views stay valid. The first occurrence wins: with an own PATH of "/usr/bin:/x", the fixed
  // /usr/bin adds nothing.
  std::unordered_set<std::string_view> seen;
  for (const auto& p : pieces) {
    if (p.empty() || !seen.insert(p).second) continue;
    if (!out.empty()) out.push_back(':');
    out += p;
  }
  return out;
}

std::vector<std::string> probe_shell_dirs(const std::string& shell, const ShellProbeLimits& limits) {
  std::vector<std::string> login, plain;
  // Both probes run at once, so the total wait is about one time-out, not two.
  std::thread t1, t2;
  // If a thread cannot be created, its probe is skipped and its list stays empty.
  try {
    t1 = std::thread([&] { login = probe_one(shell, {"-l", "-i", "-c", "printenv PATH"}, limits); });
  } catch (const std::system_error&) {
  }
  try {
    t2 = std::thread([&] { plain = probe_one(shell, {"-i", "-c", "printenv PATH"}, limits); });
  } catch (const std::system_error&) {
  }
  // Both threads must be joined before the merge, because each lambda writes its vector by
  // reference.
  if (t1.joinable()) t1.join();
  if (t2.joinable()) t2.join();
  login.insert(login.end(), std::make_move_iterator(plain.begin()), std::make_move_iterator(plain.end()));
  return login;
}

const std::vector<std::string>& login_shell_dirs() {
  // A function-local static is initialised once, and concurrent first callers block until it is
  // ready, so the shell is probed once per process.
  static const std::vector<std::string> dirs = [] {
    std::string shell = "/bin/sh";
    // A SHELL value that is not valid UTF-8 falls back to /bin/sh.
    if (auto s = env::get("SHELL"); s && utf8::valid(*s)) shell = *s;
    return probe_shell_dirs(shell);
  }();
  return dirs;
}

std::string augmented_path() {
  PathSources src;
  // A PATH that is not valid UTF-8 is left out completely rather than in part.
  if (auto p = env::get("PATH"); p && utf8::valid(*p)) src.path = std::move(*p);
  src.shell_dirs = login_shell_dirs();
  // An empty HOME would give relative directories ("./.local/bin"): treated as unset.
  if (auto h = env::get("HOME"); h && !h->empty()) src.home = std::filesystem::path(*h);
  return compose_path(src);
}

}  // namespace reda_vovu_zira::proc
