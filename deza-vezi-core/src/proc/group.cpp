#include "proc/group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "proc/fd.hpp"

namespace reda_vovu_zira::proc {

Result<bool> signal_group(pid_t pgid, int sig) {
  if (pgid <= 1) return fail("refusing to signal process group {}", pgid);
  if (::killpg(pgid, sig) == 0) return true;
  if (errno == ESRCH) return false;
  return fail("signal {} to group {}: {}", sig, pgid, errno_text(errno));
}

namespace {

// The state letter of /proc/<pid>/stat (after the last ')'), or 0 when unreadable.
char process_state(std::string_view pid_name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%.*s/stat", static_cast<int>(pid_name.size()), pid_name.data());
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return 0;
  text.remove_prefix(close + 1);
  auto pos = text.find_first_not_of(" \t\n");
  return pos == std::string_view::npos ? 0 : text[pos];
}

}  // namespace

Result<bool> group_has_live_members(pid_t pgid, const GroupScanLimits& limits) {
  // The group is gone altogether: nothing to scan.
  DV_TRY_ASSIGN(bool exists, signal_group(pgid, 0));
  if (!exists) return false;

  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail("read /proc: {}", errno_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return fail("read /proc: {}", errno_text(errno));
      break;
    }
    if (++seen > limits.max_entries || std::chrono::steady_clock::now() >= deadline)
      return fail("scan of /proc for group {} exceeded its limits", pgid);
    std::string_view name(e->d_name);
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    if (::getpgid(pid) != pgid) continue;
    char state = process_state(name);
    if (state == 0 || state == 'Z' || state == 'X') continue;  // vanished or dead
    return true;
  }
  return false;
}

}  // namespace reda_vovu_zira::proc
