/*
 * Starts the node as a detached `deza-vezi run` process and stops it again, judging whether a node
 * runs for this profile from the pid in its published status, /proc, and the flock on the run lock
 * file. start refuses when the OS service serves this profile or a node is already up. Otherwise
 * it spawns the program in a new session with both outputs appended to deza-vezi.log, then loops
 * until the child publishes its pid, exits, or the publish limit passes. stop sends one SIGTERM
 * and loops until the process is gone or the stop limit passes. Both loops sleep in poll so they
 * can wake early.
 */
#include "run/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "host/fs.hpp"
#include "proc/env.hpp"
#include "proc/fd.hpp"
#include "proc/raw_spawn.hpp"
#include "service/service.hpp"
#include "status/readers.hpp"

namespace deza_vezi::daemon {
namespace {

namespace fs = std::filesystem;
namespace proc = reda_vovu_zira::proc;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;
using Clock = std::chrono::steady_clock;

// When the node exits at once, its last eight lines are shown, taken from at most the final 256
// KiB (262144 bytes) of the log.
constexpr std::size_t TAIL_LINES = 8;
constexpr std::size_t TAIL_BYTES = std::size_t{256} << 10;

// Whole seconds print without a fraction: 5000 ms gives "5", while 1500 ms gives "1.5".
std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

Status open_log(const fs::path& path, proc::Fd& out) {
  // O_APPEND keeps the two descriptors on this file from overwriting each other, and keeps what
  // earlier runs logged.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open {}: {}", path.string(), error_text(errno));
  out = proc::Fd(fd);
  return {};
}

// Sleeps up to `limit`, waking early when `pidfd` shows the process ended or
// `watch` (an inotify descriptor) saw a file written; either may be invalid.
void pause(const proc::Fd& pidfd, const proc::Fd& watch, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
  // With neither descriptor there is nothing to poll, so it sleeps the whole limit.
  if (!pidfd.valid() && !watch.valid()) {
    std::this_thread::sleep_for(limit);
    return;
  }
  // A timeout, error or wake simply returns and the caller rechecks its own condition. Inotify
  // events are read until none remain, so the next poll does not wake at once on old events.
  if (::poll(fds, 2, static_cast<int>(limit.count())) > 0 && watch.valid() && (fds[1].revents & POLLIN) != 0) {
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

// Wakes on files written or moved into `dir` (status.json is replaced by a rename).
proc::Fd watch_dir(const fs::path& dir) {
  proc::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // On any failure the descriptor comes back invalid, and pause then relies on the pidfd and the
  // time limit alone.
  if (fd.valid() && ::inotify_add_watch(fd.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) fd.reset();
  return fd;
}

}  // namespace

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests that the process exists; EPERM means it exists but belongs to another
  // user, so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An exited process that nobody reaped yet is gone for our purposes.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  // If /proc can't be read, the process is taken as alive.
  if (!stat || !std::getline(stat, text)) return true;
  // The state letter sits two characters after the last ')', since the name in parentheses may
  // itself hold spaces or ')'. For "1234 (a b) Z …" that letter is 'Z', a zombie. A line without
  // that shape counts as alive.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// unknown only when /proc/locks can't be opened; a lock file that can't be stat'ed means no.
Holds holds_lock(pid_t pid, const fs::path& lock_file) {
  std::ifstream locks("/proc/locks");
  if (!locks) return Holds::unknown;
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return Holds::no;
  const std::string want_pid = std::to_string(pid);
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; "1: -> FLOCK …" is a waiter.
    std::istringstream words(line);
    std::vector<std::string> w;
    // Only the first six words matter: index, type, mode, access, pid, device:inode. A waiter line
    // has "->" as its second word, so the FLOCK check skips it.
    for (std::string word; words >> word && w.size() < 6;) w.push_back(word);
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    if (w[4] != want_pid) continue;
    // The device numbers are printed in hex, at least two digits each.
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // "08:01:5678" gives major 8, minor 1 and inode 5678, which must all match the lock file's
    // stat.
    if (std::sscanf(w[5].c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return Holds::yes;
  }
  return Holds::no;
}

std::optional<pid_t> node_pid() {
  const auto recorded = status::live_pid();
  // A pid of 0, or one above INT_MAX, can't be a live pid_t.
  if (!recorded || *recorded == 0 || *recorded > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const auto pid = static_cast<pid_t>(*recorded);
  if (!alive(pid)) return std::nullopt;
  auto lock = config::run_lock_path();
  // Only a definite Holds::no drops the pid; a missing lock path or unknown lock state keeps it on
  // liveness alone.
  if (!lock.ok()) return pid;
  return holds_lock(pid, *lock) == Holds::no ? std::nullopt : std::optional<pid_t>(pid);
}

std::string log_tail(const fs::path& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO at this path, which the S_ISREG check then
  // rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  proc::Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  // For a 300000-byte file, reading starts at 300000 - 262144 = 37856.
  const std::size_t from = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
  std::string text(size - from, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // A read error or early end of file keeps what was read so far.
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // A trailing newline adds no empty last line, because the loop ends once rest is empty.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());  // began mid-line
  const std::size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

Status start(const Limits& limits) {
  // 1-2: the service's node, or one already running, is left alone.
  if (service::serves_this_profile())
    return fail(
        "the OS service runs this node — `deza-vezi service restart` applies a change, `deza-vezi service "
        "uninstall` takes it off the air");
  if (auto pid = node_pid())
    return fail("a node is already running for this profile (pid {}) — `deza-vezi stop` ends it", *pid);
  // 3.
  std::error_code ec;
  // /proc/self/exe names the running binary, so the node runs the same program as this command.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("locate current exe: {}", ec.message());
  return start_program(exe, limits);
}

Status start_program(const fs::path& program, const Limits& limits) {
  // 4: the log, twice: standard output and standard error.
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  const fs::path log = dir / "deza-vezi.log";
  proc::Fd out, err;
  DV_TRY(open_log(log, out));
  DV_TRY(open_log(log, err));

  // 5: the node itself, with this command's whole environment.
  proc::Command cmd(program.string(), {"run"});
  cmd.env = proc::env::current();
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::from_fd(out.get());
  cmd.err = proc::Stdio::from_fd(err.get());
  // A new session detaches the node from this terminal, so the message printed below is true.
  cmd.group = proc::Group::new_session;
  std::error_code ec;
  auto spawned = proc::detail::spawn_raw(cmd, ec);
  if (!spawned) return fail("start `deza-vezi run`: {}", proc::errno_text(ec.value()));
  // 7: the node is let go in every outcome: nothing here stops or waits for it.
  const pid_t pid = spawned->pid;
  const proc::Fd exited_fd = std::move(spawned->pidfd);
  const proc::Fd published_fd = watch_dir(dir);

  // 6: until it publishes its status, exits, or the time is up.
  const auto deadline = Clock::now() + limits.publish;
  for (;;) {
    // An exit is checked before the status, so a node that died at once is reported with the tail
    // of its log.
    auto exited = proc::detail::reap_if_exited(pid);
    if (!exited.ok()) return fail("wait for pid {}: {}", pid, exited.error());
    if (*exited)
      return fail("the node exited at once ({}) — the end of {}:\n{}", proc::ExitStatus(**exited).to_string(),
                  log.string(), log_tail(log));
    // Only this child's pid counts, so a status left by some other process doesn't end the wait.
    if (auto published = status::live_pid(); published && *published == static_cast<std::uint32_t>(pid)) {
      fmt::print(
          "deza-vezi is running (pid {}), detached from this terminal.\n  log:   {}\n  state: `deza-vezi status` · "
          "stop: `deza-vezi stop`\n",
          pid, log.string());
      std::fflush(stdout);
      return {};
    }
    // The deadline is checked after both checks, so the last wake still gets a full look.
    if (Clock::now() >= deadline)
      return fail("the node (pid {}) has not published its status after {}s — see {}", pid, seconds(limits.publish),
                  log.string());
    // Wakes early when the child exits or a file lands in the config directory, where the status
    // is published.
    pause(exited_fd, published_fd, limits.poll);
  }
}

Status stop(const Limits& limits) {
  // 1.
  const auto pid = node_pid();
  if (!pid) {
    fmt::print("no node is running for this profile.\n");
    std::fflush(stdout);
    return {};
  }
  // 2: the service would only start it again.
  if (service::serves_this_profile())
    return fail(
        "this node (pid {}) runs under the OS service, which would restart it — `deza-vezi service uninstall` "
        "takes it off the air",
        *pid);
  // 3.
  if (::kill(*pid, SIGTERM) != 0) return fail("signal pid {}: {}", *pid, error_text(errno));
  // 4: its orderly shutdown may take a while; no stronger signal follows.
  const auto deadline = Clock::now() + limits.stop;
  // If no pidfd can be opened, pause falls back to sleeping the poll interval between checks.
  const proc::Fd gone_fd = proc::detail::open_pidfd(*pid);
  for (;;) {
    // alive counts a zombie as gone, so a stopped node that its own parent hasn't reaped yet still
    // ends the wait.
    if (!alive(*pid)) {
      fmt::print("stopped (pid {}).\n", *pid);
      std::fflush(stdout);
      return {};
    }
    // Leaving the loop means the node outlived the stop limit after SIGTERM; it is left running.
    if (Clock::now() >= deadline) break;
    pause(gone_fd, proc::Fd(), limits.poll);
  }
  // 5.
  return fail(
      "the node (pid {}) is still up {}s after SIGTERM — it may be finishing a turn; `deza-vezi status` says what it "
      "is doing, `kill -9 {}` forces it",
      *pid, seconds(limits.stop), *pid);
}

}  // namespace deza_vezi::daemon
