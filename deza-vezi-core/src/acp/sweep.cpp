#include "acp/sweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "log.hpp"
#include "proc/fd.hpp"
#include "proc/group.hpp"
#include "proc/raw_spawn.hpp"
#include "proc/table.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::sweep {

namespace {

constexpr std::string_view kAgentKey = "DEZA_VEZI_ACP_AGENT";
constexpr std::string_view kNodeKey = "DEZA_VEZI_ACP_NODE_PID";
// Environment blocks and command lines larger than this are read only this far.
constexpr std::size_t kMaxBlock = 4 << 20;

std::shared_ptr<spdlog::logger> sweep_log() {
  static auto l = log::get("reda_vovu_zira::acp::sweep");
  return l;
}

bool looks_like_acp(std::string_view command) {
  return command.find("-acp") != std::string_view::npos || command.find("acp-") != std::string_view::npos;
}

// The process's effective user, from its /proc directory's owner.
std::optional<uid_t> owner_of(int proc_fd, pid_t pid) {
  char name[24];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  struct stat st {};
  if (::fstatat(proc_fd, name, &st, 0) != 0) return std::nullopt;
  return st.st_uid;
}

// The start time of a process (0 when it cannot be read).
std::uint64_t started_of(int proc_fd, pid_t pid) {
  auto stat = proc::table::read_entry(proc_fd, pid, "stat", proc::kMaxStatBytes);
  return stat ? start_time_of(*stat).value_or(0) : 0;
}

constexpr std::string_view kScopeKey = "DEZA_VEZI_TEST_SWEEP_SCOPE";

std::mutex scope_mutex;
std::optional<std::string> scope_setting;

std::optional<std::string> current_scope() {
  std::lock_guard lock(scope_mutex);
  return scope_setting;
}

// The value of `key` in an environment block ("" when it is missing).
std::string_view env_value(std::string_view environ, std::string_view key) {
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    environ.remove_prefix(end == std::string_view::npos ? environ.size() : end + 1);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
      return entry.substr(key.size() + 1);
  }
  return {};
}

struct Seen {
  Marks marks;
  std::string command;
  std::uint64_t started = 0;
};

// Reads what the sweep needs of one process; the environment only of
// processes of our own user (others count as having none).
Seen look_at(int proc_fd, pid_t pid, uid_t self) {
  Seen seen;
  if (owner_of(proc_fd, pid) == self) {
    if (auto env = proc::table::read_entry(proc_fd, pid, "environ", kMaxBlock)) {
      // Most processes carry no mark at all: look before splitting.
      if (std::string_view(*env).find("DEZA_VEZI_ACP_") != std::string_view::npos) {
        const auto scope = current_scope();
        if (!scope || env_value(*env, kScopeKey) == *scope) seen.marks = read_marks(*env);
      }
    }
  }
  if (auto cmd = proc::table::read_entry(proc_fd, pid, "cmdline", kMaxBlock)) seen.command = command_of(*cmd);
  return seen;
}

int pidfd_kill(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

void set_scope(std::optional<std::string> scope) {
  std::lock_guard lock(scope_mutex);
  scope_setting = std::move(scope);
}

std::optional<std::uint32_t> parse_node_pid(std::string_view s) { return proc::table::read_u32(s); }

Marks read_marks(std::string_view environ) {
  Marks marks;
  bool node_seen = false;
  std::optional<std::uint32_t> node;
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    std::string_view entry = environ.substr(0, end);
    environ.remove_prefix(end == std::string_view::npos ? environ.size() : end + 1);
    if (!utf8::valid(entry)) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = entry.substr(0, eq);
    const auto value = entry.substr(eq + 1);
    if (key == kAgentKey) {
      marks.agent = std::string(value);
    } else if (key == kNodeKey) {
      node_seen = true;
      node = parse_node_pid(value);
    }
  }
  if (node_seen) marks.node = node;
  return marks;
}

std::string command_of(std::string_view cmdline) {
  std::string out;
  bool first = true;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, end);
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
    if (!utf8::valid(arg)) continue;
    if (!first) out += ' ';
    out += arg;
    first = false;
  }
  return out;
}

std::optional<std::uint64_t> start_time_of(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 22; the text after ')' starts at field 3.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    std::string_view piece = rest.substr(0, end);
    if (piece.empty()) return std::nullopt;
    if (field == 22) {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
      return v;
    }
    rest.remove_prefix(piece.size());
  }
  return std::nullopt;
}

Scan scan() {
  Scan out;
  const uid_t self = ::geteuid();
  const auto me = static_cast<std::uint32_t>(::getpid());
  std::unordered_set<std::uint32_t> present;
  present.reserve(4096);
  auto visit = [&](pid_t pid, int proc_fd) {
    present.insert(static_cast<std::uint32_t>(pid));
    Seen seen = look_at(proc_fd, pid, self);
    if (seen.marks.agent && seen.marks.node) {
      MachineAgent a;
      a.agent = std::move(*seen.marks.agent);
      a.command = std::move(seen.command);
      a.pid = static_cast<std::uint32_t>(pid);
      a.node = *seen.marks.node;
      a.started = seen.started;
      out.found.push_back(std::move(a));
    } else if (looks_like_acp(seen.command)) {
      ++out.unmarked;
    }
    return proc::table::Visit::next;
  };
  // A walk that ends early still gives what it saw; never an error.
  (void)proc::table::walk(visit, proc::table::WalkLimits{1U << 22, std::chrono::seconds(30)});
  proc::Fd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto& a : out.found) {
    if (a.node == me) a.owner = Owner::ThisNode;
    else if (present.contains(a.node)) a.owner = Owner::LiveNode;
    else a.owner = Owner::Orphan;
    // Only an orphan may be killed, so only its start time is needed to tell
    // a reused pid at the kill (its marks are read again there as well).
    if (a.owner == Owner::Orphan && proc_dir) a.started = started_of(proc_dir.get(), static_cast<pid_t>(a.pid));
  }
  std::stable_sort(out.found.begin(), out.found.end(), [](const auto& x, const auto& y) { return x.pid < y.pid; });
  return out;
}

namespace {

// `kill_checked`, giving the pidfd of the killed process (none when nothing was sent).
proc::Fd kill_pinned(const MachineAgent& a) {
  const auto pid = static_cast<pid_t>(a.pid);
  // The pidfd pins the process; what /proc says afterwards must still be the
  // process the scan saw, or the pid was reused and nothing is sent.
  proc::Fd pidfd = proc::detail::open_pidfd(pid);
  proc::Fd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pidfd || !proc_dir) return {};
  const uid_t self = ::geteuid();
  if (owner_of(proc_dir.get(), pid) != self) return {};
  Seen again = look_at(proc_dir.get(), pid, self);
  if (again.marks.agent != a.agent || again.marks.node != a.node) return {};
  if (started_of(proc_dir.get(), pid) != a.started) return {};
  if (pidfd_kill(pidfd.get(), SIGKILL) != 0) return {};
  return pidfd;
}

// Waits until every process behind `pidfds` has ended (a pidfd turns
// readable then), for at most `limit` in all.
void wait_ended(std::vector<proc::Fd>& pidfds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& fd : pidfds) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
  }
}

}  // namespace

bool kill_checked(const MachineAgent& a) { return static_cast<bool>(kill_pinned(a)); }

std::vector<MachineAgent> reap_orphans() {
  std::vector<MachineAgent> orphans;
  for (auto& a : scan().found)
    if (a.owner == Owner::Orphan) orphans.push_back(std::move(a));
  if (orphans.empty()) return orphans;
  std::vector<proc::Fd> killed;
  for (const auto& a : orphans) {
    sweep_log()->warn("acp: killing an orphaned '{}' agent (pid {}) left by node {}", a.agent, a.pid, a.node);
    if (auto pidfd = kill_pinned(a)) killed.push_back(std::move(pidfd));
  }
  // A killed process lingers until the kernel has torn it down; it is gone
  // when this returns, so a scan right after finds it no more.
  wait_ended(killed, std::chrono::seconds(2));
  return orphans;
}

}  // namespace reda_vovu_zira::acp::sweep
