/*
 * Helpers for the /proc process table: a strict parser for unsigned 32-bit numbers, one for
 * process ids, a bounded walk over the directory, and a bounded reader of per-process files.
 * `walk` uses `read_pid` to pick out the numeric entries and passes each visitor the directory's
 * descriptor. A visitor can pass that descriptor to `read_entry`, which opens `<pid>/<name>`
 * relative to it. That descriptor is only valid while the walk runs.
 */
#include "proc/table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "proc/fd.hpp"

namespace reda_vovu_zira::proc::table {

// Only digits are allowed after the optional '+', so signs, spaces and hex never reach from_chars;
// a value past 4294967295 fails there with out of range and gives none.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> read_pid(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsing into 64 bits lets "-2147483648" pass: the magnitude 2147483648 fits, is negated, and
  // then passes the int32 range check.
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<WalkFailure> walk(const std::function<Visit(pid_t, int)>& visit, const WalkLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return WalkFailure{WalkFailure::Kind::open_proc, errno_text(errno)};
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const int fd = ::dirfd(dir);
  std::size_t taken = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    // readdir returns null both at the end and on error, so only errno still at 0 marks a clean
    // end; that is why errno is cleared before each call.
    if (e == nullptr && errno == 0) return std::nullopt;
    // The limit is checked only after the end test, so a table with exactly max_entries entries
    // still ends cleanly. Entries that are not processes, like "self", count toward the limit too.
    if (taken >= limits.max_entries || std::chrono::steady_clock::now() >= deadline)
      return WalkFailure{WalkFailure::Kind::limit, {}};
    ++taken;
    if (e == nullptr) return WalkFailure{WalkFailure::Kind::entry, errno_text(errno)};
    auto pid = read_pid(e->d_name);
    // Names such as "self" fail read_pid, and "0" or negative ids are skipped; neither reaches the
    // visitor.
    if (!pid || *pid <= 0) continue;
    if (visit(*pid, fd) == Visit::stop) return std::nullopt;
  }
}

std::optional<std::string> read_entry(int proc_fd, pid_t pid, const char* name, std::size_t max) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(pid), name);
  Fd fd(::openat(proc_fd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The process files this reads fill a read as far as they reach, so a
    // short read is their end (saves a read per file on a large table).
    if (static_cast<std::size_t>(n) < std::min(sizeof buf, max - out.size() + static_cast<std::size_t>(n))) break;
  }
  return out;
}

}  // namespace reda_vovu_zira::proc::table
