/*
 * Finds the single transcript file of a session under a tool's data directory and reads it.
 * `transcript` walks a provider-specific subtree with `walk`, which shares an entry budget and a
 * deadline across its recursion and skips symbolic links. The matcher closure picks candidates by
 * file name, or for kimi by a session directory whose state.json names the session and cwd. It
 * keeps only candidates that `acceptable` passes. `read` returns a file's text only if it is a
 * regular file within its limit and valid UTF-8.
 */
#include "acp/usage/files/locate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "acp/usage/files.hpp"
#include "acp/usage/files/formats.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::usage::files::locate {

namespace fs = std::filesystem;
using profile::provider::Provider;

namespace {

bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The candidate rules: under the root by components, every component from
// the root down a real entry (no link), still under the root once resolved,
// and a regular file.
bool acceptable(const fs::path& candidate, const fs::path& root) {
  // Every component below the root is checked with lstat, so a link anywhere on the path rejects
  // the candidate. Resolving afterward catches an entry swapped in between the steps.
  if (!under(candidate, root)) return false;
  fs::path at = root;
  const fs::path rel = candidate.lexically_relative(root);
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec || !under(real, root)) return false;
  return lstat_is(candidate, S_IFREG);
}

}  // namespace

// Compares whole components in step, so "/data/ab" is not under "/data/a", while a path equal to
// the root counts as under it.
bool under(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    // A root ending in a separator yields an empty last element, which is skipped so "/data/" and
    // "/data" behave alike.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

bool walk(const fs::path& directory, unsigned depth, std::size_t& remaining, std::chrono::steady_clock::time_point deadline,
          const Matcher& match) {
  struct stat st {};
  // lstat refuses a starting directory that is itself a link or not a directory.
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // `remaining` is shared by reference with every recursive call and counts every entry, links
    // included. Running out fails the whole search rather than giving a partial answer.
    if (remaining == 0) return false;
    --remaining;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::error_code tec;
    const fs::file_status status = it->symlink_status(tec);
    if (tec) return false;
    if (fs::is_symlink(status)) continue;
    const bool is_dir = fs::is_directory(status);
    const std::string name = it->path().filename().string();
    // The matcher's return value is not used here. Names that are not UTF-8 are not offered to it,
    // but such directories are still entered.
    if (utf8::valid(name)) (void)match(it->path(), name, is_dir);
    // At depth 0 a directory is only listed; any failure below stops the whole walk.
    if (depth > 0 && is_dir && !walk(it->path(), depth - 1, remaining, deadline, match)) return false;
  }
  return !ec;
}

std::optional<std::string> read(const fs::path& path, std::size_t limit) {
  if (!lstat_is(path, S_IFREG)) return std::nullopt;
  // O_NOFOLLOW refuses a link put in place after the lstat check, and O_NONBLOCK keeps an open of
  // a FIFO from waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check is repeated on the opened descriptor, so the type and size belong to the file that
  // is actually read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string text;
  // One byte more than the stated size lets the loop notice that the file grew since fstat.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // With limit 10 and size 4 the buffer is 5. If the file has grown to 20 bytes, the buffer
    // becomes 10 and then 11. Reading 11 bytes then trips the limit check below.
    if (got == text.size() && got <= limit) text.resize(std::min(limit + 1, text.size() * 2));  // the file grew
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<fs::path> transcript(const Files& files, std::string_view session, const fs::path& cwd,
                                   const Limits& limits) {
  std::error_code ec;
  // The root is resolved once, so the `acceptable` checks compare against a path with no links in
  // it.
  const fs::path root = fs::canonical(files.data_directory, ec);
  if (ec) return std::nullopt;
  const bool claude = files.provider == Provider::claude;
  const bool codex = files.provider == Provider::codex;
  // Claude looks under projects; the others look under sessions. Codex goes three levels deep, and
  // the others one.
  const fs::path searched = root / (claude ? "projects" : "sessions");
  const unsigned depth = codex ? 3 : 1;
  const std::string claude_name = std::string(session) + ".jsonl";
  const std::string codex_tail = "-" + std::string(session) + ".jsonl";
  std::vector<fs::path> found;
  Matcher match = [&](const fs::path& entry, std::string_view name, bool is_dir) -> std::optional<fs::path> {
    std::optional<fs::path> candidate;
    if (claude) {
      if (name == claude_name) candidate = entry;
    } else if (codex) {
      // Codex rollouts are files named "rollout-" and then anything ending in "-<session>.jsonl".
      if (name.size() >= 8 && name.starts_with("rollout-") && name.ends_with(codex_tail)) candidate = entry;
    } else if (is_dir && name == session) {
      auto state = read(entry / "state.json", limits.state_bytes);
      auto doc = state ? json::read(*state) : std::nullopt;
      if (doc && doc->is_object()) {
        auto id = doc->find("id");
        auto dir = doc->find("cwd");
        std::optional<std::string_view> recorded;
        if (dir != doc->end() && dir->is_string()) recorded = dir->get_ref<const std::string&>();
        if (id != doc->end() && id->is_string() && *id == session && same_directory(recorded, cwd))
          candidate = entry / "agents" / "main" / "wire.jsonl";
      }
    }
    // A candidate that fails the path rules is dropped silently, so it cannot make the answer
    // ambiguous.
    if (candidate && acceptable(*candidate, root)) found.push_back(*candidate);
    return candidate;
  };
  std::size_t remaining = limits.entries;
  if (!walk(searched, depth, remaining, std::chrono::steady_clock::now() + limits.search, match)) return std::nullopt;
  // Zero or several matches both give nothing, so the search never has to choose between files.
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace reda_vovu_zira::acp::usage::files::locate
