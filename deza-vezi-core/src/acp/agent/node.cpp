/*
 * Picks the search path an agent adapter runs under, so that its `node` is recent enough for the
 * package the catalog names. `launch` returns no path when the agent's env sets PATH. Otherwise it
 * composes the augmented path off the serving thread; with no need from the catalog it keeps that
 * path. `decide` asks each `node` found by `nodes`, in path order, for its version through
 * `version`. A recent first one keeps the path, and a recent later one is moved before the first
 * by `moved`. With none recent, the path stays with a note.
 */
#include "acp/agent/node.hpp"

#include <sys/stat.h>

#include <charconv>

#include "acp/catalog/catalog.hpp"
#include "acp/types.hpp"
#include "log.hpp"
#include "proc/capture.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"
#include "rt/blocking.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::agent::node {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> node_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::node");
  return l;
}

// Empty entries are kept, so `join_path` restores the input: "/a::/b" gives {"/a", "", "/b"}, and
// "" gives {""}.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto colon = path.find(':', start);
    out.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::string join_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

// A string of only whitespace yields an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The version in `node --version`'s output, as the choice reads it.
std::optional<std::string> version_of_output(const std::string& out) {
  // Output that is not valid UTF-8 gives no version. The loop keeps the last non-blank trimmed
  // line, including a segment after the final newline: "\nv22.11.0\n" gives "v22.11.0".
  if (!utf8::valid(out)) return std::nullopt;
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= out.size()) {
    auto nl = out.find('\n', start);
    std::string_view line(out.data() + start, (nl == std::string::npos ? out.size() : nl) - start);
    auto t = trim(line);
    if (!t.empty()) last = std::move(t);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A last line over 32 bytes or not starting with 'v' is rejected.
  if (!last || last->size() > 32 || !last->starts_with('v')) return std::nullopt;
  return last;
}

}  // namespace

Launch Launch::kept(std::string path) { return Launch{std::move(path), std::nullopt, false}; }

std::string Launch::explain(std::string error) const {
  if (note && explains) return error + " — it " + *note;
  return error;
}

namespace unix {

// The first character is skipped because a stored version begins with 'v'. The text up to the
// first dot is read, after one optional '+' is stripped. It must parse as a whole number:
// "v22.11.0" gives 22, "v+18.1" gives 18, and "v22x.1" gives none.
std::optional<std::uint32_t> Runtime::major() const {
  if (!version || version->empty()) return std::nullopt;
  std::string_view v = std::string_view(*version).substr(1);
  v = v.substr(0, v.find('.'));
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Every leading 'v' is stripped for display.
std::string Runtime::describe() const {
  const std::string file = (std::filesystem::path(dir) / "node").string();
  if (version) {
    std::string_view v = *version;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    return "Node " + std::string(v) + " (" + file + ")";
  }
  return "a Node that did not tell its version (" + file + ")";
}

// Empty and relative entries are skipped. `stat` follows links, and any one execute bit on a
// regular file qualifies. Duplicate directories are each listed again.
std::vector<std::string> nodes(const std::string& path) {
  std::vector<std::string> out;
  for (auto& entry : split_path(path)) {
    if (entry.empty() || entry.front() != '/') continue;
    struct stat st{};
    const std::string file = (std::filesystem::path(entry) / "node").string();
    if (::stat(file.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Output is capped at 64 KiB. A truncated, timed-out, failed or non-zero run yields none, as does
// unusable text.
asio::awaitable<std::optional<std::string>> version(std::string dir, std::filesystem::path cwd, std::string path,
                                                    Limits limits) {
  proc::Command cmd((std::filesystem::path(dir) / "node").string(), {"--version"});
  cmd.env = proc::env::for_child_with_path({}, path);
  cmd.cwd = std::move(cwd);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.group = proc::Group::new_group;
  proc::RunOptions opts;
  opts.timeout = limits.version_wait;
  opts.max_bytes = 64 * 1024;
  opts.kill_wait = std::chrono::milliseconds(2000);
  auto run = [cmd = std::move(cmd), opts]() mutable { return proc::run_capture(std::move(cmd), opts); };
  auto out = co_await rt::blocking(std::move(run));
  if (!out.ok() || out->timed_out || !out->status.success() || out->out.truncated) co_return std::nullopt;
  co_return version_of_output(out->out.bytes);
}

// Every occurrence of `chosen.dir` is removed, then one copy is inserted just before `first.dir`,
// or at the front if that is gone. For example, "/a:/b:/c" with first "/b" and chosen "/c" gives
// "/a:/c:/b". The reason depends on whether the first `node` gave a readable major version.
Launch moved(const std::string& path, const Runtime& first, const Runtime& chosen, const Need& need) {
  std::vector<std::string> entries;
  for (auto& e : split_path(path))
    if (e != chosen.dir) entries.push_back(std::move(e));
  auto at = std::find(entries.begin(), entries.end(), first.dir);
  entries.insert(at == entries.end() ? entries.begin() : at, chosen.dir);
  std::string reason = first.major() ? fmt::format("is below the Node {} {} needs", need.major, need.package)
                                     : std::string("did not answer `node --version`");
  Launch out;
  out.path = join_path(entries);
  out.note = fmt::format("runs on {}: the first on the PATH, {}, {}", chosen.describe(), first.describe(), reason);
  return out;
}

// Only the first candidate and the first recent one matter; older later candidates are passed
// over. If the first is recent, the path is kept unchanged. If nothing recent exists and the first
// had a readable major, the note is marked to explain a later failure. A first that never told its
// version, or no candidates at all, leaves the path kept with no note.
asio::awaitable<Launch> decide(std::string path, std::filesystem::path cwd, Need need, Limits limits) {
  std::optional<Runtime> first;
  for (auto& dir : nodes(path)) {
    auto told = co_await version(dir, cwd, path, limits);
    Runtime candidate{dir, std::move(told)};
    auto major = candidate.major();
    const bool recent = major && *major >= need.major;
    if (!first) {
      if (recent) co_return Launch::kept(std::move(path));
      first = std::move(candidate);
      continue;
    }
    if (recent) co_return moved(path, *first, candidate, need);
  }
  if (first && first->major()) {
    Launch out;
    out.note = fmt::format(
        "runs on {}; {} needs Node {} or later, and none was found on this PATH (login shell and nvm included)",
        first->describe(), need.package, need.major);
    out.path = std::move(path);
    out.explains = true;
    co_return out;
  }
  co_return Launch::kept(std::move(path));
}

}  // namespace unix

asio::awaitable<Launch> launch(const types::AcpAgentConfig& agent, std::filesystem::path cwd, unix::Limits limits) {
  // The configured PATH wins: no path and no note are returned.
  if (agent.env.contains("PATH")) co_return Launch{};
  // The first call in the process asks the login shell (up to about 2 s):
  // off this thread, which serves the link meanwhile.
  auto compose = [] { return proc::augmented_path(); };
  std::string path = co_await rt::blocking(std::move(compose));
  auto need = catalog::node_need(agent.args);
  // Without a catalog need, no `node` is probed.
  if (!need) co_return Launch::kept(std::move(path));
  // Named first, so a local, not a temporary of the await, owns the
  // package name while the decision runs.
  Need wanted{need->first, need->second};
  auto out = co_await unix::decide(std::move(path), std::move(cwd), std::move(wanted), limits);
  if (out.note) node_log()->info("acp[{}]: {}", agent.id, *out.note);
  co_return out;
}

}  // namespace reda_vovu_zira::acp::agent::node
