// The posix_spawn call under proc::spawn() and proc::run_capture(): starts a
// Command and hands back the pid, its pidfd and the parent ends of its pipes,
// with no Asio involved. Internal to the child-process layer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <system_error>

#include "proc/child.hpp"
#include "proc/fd.hpp"

namespace reda_vovu_zira::proc::detail {

struct Spawned {
  pid_t pid = -1;
  Fd pidfd;  // invalid when the kernel offers no pidfd_open
  Fd in, out, err;  // parent ends of the pipes asked for
};

std::optional<Spawned> spawn_raw(const Command& cmd, std::error_code& ec);

// A pidfd for `pid` (close-on-exec), or an invalid Fd when unsupported.
Fd open_pidfd(pid_t pid);

// True once `pid` has exited; it stays unreaped (waitid with WNOWAIT).
Result<bool> exited_unreaped(pid_t pid);
// Reaps `pid` when it has exited (waitpid WNOHANG); the raw status, or nothing.
Result<std::optional<int>> reap_if_exited(pid_t pid);

}  // namespace reda_vovu_zira::proc::detail
