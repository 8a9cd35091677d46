/*
 * Starts a child with posix_spawn. It turns a Command's program lookup, standard streams, extra
 * descriptor mappings, working directory, group choice and environment into spawn file actions and
 * attributes. Descriptor wiring is first collected as (source, target) pairs in `maps`. Sources
 * that could clash with a target are then duplicated above the highest target before any dup2
 * action is added. Parent pipe ends go into the returned Spawned; child pipe ends and lifted
 * copies are Fd locals that close when spawn_raw returns.
 */
#include "proc/raw_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

namespace reda_vovu_zira::proc::detail {
namespace {

// The null device, opened once for the life of the process.
int devnull(std::error_code& ec) {
  // The descriptor is opened on first use and never closed; a failed open is remembered, so later
  // calls return the same error without retrying.
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // errno is captured during initialisation, since later calls would otherwise see an unrelated
  // errno.
  static const int open_err = fd < 0 ? errno : 0;
  if (fd < 0) ec.assign(open_err, std::generic_category());
  return fd;
}

// Owns a posix_spawn_file_actions_t for one spawn; copying is disabled so destroy runs exactly
// once.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attr {
 public:
  Attr() { ::posix_spawnattr_init(&a_); }
  ~Attr() { ::posix_spawnattr_destroy(&a_); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

}  // namespace

Fd open_pidfd(pid_t pid) {
  // After pidfd_open fails with ENOSYS or EPERM, every later call returns an invalid Fd without
  // trying the syscall; other errors do not latch.
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return Fd();
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return Fd();
  }
  return Fd(fd);  // pidfds are always close-on-exec
}

Result<bool> exited_unreaped(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so its pid stays reserved. With WNOHANG, si_pid stays 0
    // while the child still runs, hence the comparison.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno == EINTR) continue;
    return fail("wait for pid {}: {}", pid, errno_text(errno));
  }
}

Result<std::optional<int>> reap_if_exited(pid_t pid) {
  for (;;) {
    int st = 0;
    // Unlike exited_unreaped, this consumes the status; after it the pid may be reused, so the
    // child must not be signalled again.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return std::optional<int>(st);
    if (r == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return fail("wait for pid {}: {}", pid, errno_text(errno));
  }
}

std::optional<Spawned> spawn_raw(const Command& cmd, std::error_code& ec) {
  ec.clear();
  // An empty program name is reported as ENOENT before any search.
  if (cmd.program.empty()) {
    ec.assign(ENOENT, std::generic_category());
    return std::nullopt;
  }

  // The program's path.
  std::string path;
  if (cmd.program.find('/') != std::string::npos) {
    path = cmd.program;
  } else {
    // Search order: an explicit search_path, then PATH from the child's own environment, then
    // "/usr/bin:/bin". The node's PATH is not consulted here.
    std::string search;
    if (cmd.search_path) search = *cmd.search_path;
    else if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) search = it->second;
    else search = "/usr/bin:/bin";
    auto found = find_program(cmd.program, search, cmd.cwd, ec);
    if (!found) return std::nullopt;
    path = std::move(*found);
  }

  Spawned s;
  // Child ends of pipes; closed in the parent once the child has them.
  Fd child_in, child_out, child_err;
  // (source in the parent, descriptor in the child)
  std::vector<std::pair<int, int>> maps;
  maps.reserve(3 + cmd.fds.size());

  // Returns false with ec set on failure. inherit adds no mapping, so the child keeps whatever the
  // parent has at that descriptor number.
  auto plumb = [&](const Stdio& st, int target, Fd& parent_end, Fd& child_end, bool child_reads) -> bool {
    switch (st.kind) {
      case Stdio::Kind::inherit:
        return true;
      case Stdio::Kind::null: {
        int fd = devnull(ec);
        if (fd < 0) return false;
        maps.emplace_back(fd, target);
        return true;
      }
      case Stdio::Kind::fd:
        if (st.fd < 0) {
          ec.assign(EBADF, std::generic_category());
          return false;
        }
        maps.emplace_back(st.fd, target);
        return true;
      case Stdio::Kind::pipe: {
        int p[2];
        // Both pipe ends are close-on-exec, so they leak into no other child; this child gets its
        // end only through the dup2 mapping.
        if (::pipe2(p, O_CLOEXEC) != 0) {
          ec.assign(errno, std::generic_category());
          return false;
        }
        // For stdin the child reads p[0] and the parent writes p[1]; for stdout and stderr it is
        // the other way round.
        if (child_reads) {
          child_end.reset(p[0]);
          parent_end.reset(p[1]);
        } else {
          child_end.reset(p[1]);
          parent_end.reset(p[0]);
        }
        maps.emplace_back(child_end.get(), target);
        return true;
      }
    }
    return true;
  };
  // Evaluation stops at the first failure; pipe ends already created sit in Fd objects and close
  // on return.
  if (!plumb(cmd.in, 0, s.in, child_in, true) || !plumb(cmd.out, 1, s.out, child_out, false) ||
      !plumb(cmd.err, 2, s.err, child_err, false))
    return std::nullopt;
  for (const FdMap& m : cmd.fds) {
    if (m.parent_fd < 0 || m.child_fd < 0) {
      ec.assign(EBADF, std::generic_category());
      return std::nullopt;
    }
    maps.emplace_back(m.parent_fd, m.child_fd);
  }

  // A source descriptor could be another mapping's target (or its own, where
  // dup2 would keep close-on-exec): move every such source above the highest
  // target first, so the dup2 calls in the child cannot step on each other.
  int max_target = 2;
  // e.g. maps (3→0), (5→1), (0→4): max_target is 4, so sources 3 and 0 are duplicated to
  // descriptors 5 or higher, and 5 already lies above every target and stays.
  for (const auto& [src, dst] : maps) max_target = std::max(max_target, dst);
  std::vector<Fd> lifted;
  for (auto& [src, dst] : maps) {
    if (src > max_target) continue;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above max_target + 1. The copy lives
    // in `lifted` and closes after the spawn.
    int moved = ::fcntl(src, F_DUPFD_CLOEXEC, max_target + 1);
    if (moved < 0) {
      ec.assign(errno, std::generic_category());
      return std::nullopt;
    }
    lifted.emplace_back(moved);
    src = moved;
  }

  FileActions fa;
  for (const auto& [src, dst] : maps) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), src, dst); rc != 0) {
      ec.assign(rc, std::generic_category());
      return std::nullopt;
    }
  }
  // Descriptors are close-on-exec already; this also catches any that a
  // library opened without the flag.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), max_target + 1); rc != 0) {
    ec.assign(rc, std::generic_category());
    return std::nullopt;
  }
  if (cmd.cwd) {
    // File actions run in the order they were added, so the chdir comes after all the dup2 and
    // close steps.
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), cmd.cwd->c_str()); rc != 0) {
      ec.assign(rc, std::generic_category());
      return std::nullopt;
    }
  }

  Attr attr;
  // SETSIGDEF with a full set puts every caught or ignored signal back to its default, and the
  // empty mask unblocks all signals, so the child does not take over the node's signal setup.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  // A pgroup of 0 makes the child the leader of a new group whose id is its own pid; new_session
  // also gives it a new group, through setsid.
  if (cmd.group == Group::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  } else if (cmd.group == Group::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  // argv[0] is the program name as given, not the resolved path.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  env_entries.reserve(cmd.env.size());
  // The block may hold secret values (an MCP server's keychain entries): it
  // is wiped as soon as the child has its own copy, on every path.
  struct WipeBlock {
    std::vector<std::string>& entries;
    // explicit_bzero is not removed as a dead store before destruction; wiping the whole capacity
    // also covers the terminating NUL.
    ~WipeBlock() {
      for (auto& e : entries)
        if (e.capacity() > 0) ::explicit_bzero(e.data(), e.capacity());
    }
  } wipe_block{env_entries};
  std::vector<char*> envp;
  envp.reserve(cmd.env.size() + 1);
  for (const auto& [k, v] : cmd.env) {
    std::string& e = env_entries.emplace_back();
    e.reserve(k.size() + 1 + v.size());
    e.append(k).push_back('=');
    e.append(v);
  }
  // Pointers are taken only after every entry is built, so no later emplace_back can invalidate
  // them.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno.
  int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    ec.assign(rc, std::generic_category());
    return std::nullopt;
  }
  s.pid = pid;
  // The pidfd may be invalid when unsupported; Spawned still carries the pid.
  s.pidfd = open_pidfd(pid);
  return s;
}

}  // namespace reda_vovu_zira::proc::detail
