// Stopping a child: the graceful escalation for children that lead a process
// group (close stdin, grace, SIGTERM to the group, wait, SIGKILL to the group,
// reap) and the plain one that MCP servers get (close stdin, grace, SIGKILL,
// reap). Every wait is bounded; an exit is noticed with waitid(WNOWAIT) so the
// leader stays unreaped, and its group id reserved, while the group is signalled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::proc {

struct StopLimits {
  std::chrono::milliseconds grace{3000};      // after closing stdin, before SIGTERM
  std::chrono::milliseconds term_wait{3000};  // after SIGTERM, before SIGKILL
  std::chrono::milliseconds kill_wait{3000};  // after SIGKILL, for the exit
  std::chrono::milliseconds poll{20};         // between looks at the group's members
};

// How the stop went: the child's exit status and whether the signals were needed.
struct Stopped {
  ExitStatus status;
  bool sent_term = false;
  bool sent_kill = false;
};

// Closes stdin and waits up to `grace` for the child to exit. Then SIGTERM to
// the group it leads (always, so members left behind by an exited leader end
// too; to the child alone when it leads no group) and waits up to `term_wait`
// until the leader has exited and no live member remains; then SIGKILL to the
// group and the child, and up to `kill_wait` for the exit. Reaps the child last.
// A child that is already reaped gives its status at once. Errors: a failed
// wait or signal, or a child still running after SIGKILL and `kill_wait`.
boost::asio::awaitable<Result<Stopped>> stop_group(Child& child, StopLimits limits = {});

// The stop of a child without a group of its own: close stdin, wait up to
// `grace` for the exit, else SIGKILL to the child and up to `kill_wait` for
// the exit; reaps it.
boost::asio::awaitable<Result<Stopped>> close_and_kill(Child& child,
                                                       std::chrono::milliseconds grace = std::chrono::milliseconds(3000),
                                                       std::chrono::milliseconds kill_wait = std::chrono::milliseconds(3000));

}  // namespace reda_vovu_zira::proc
