// Retiring an agent's process group: let the child end by itself, SIGTERM
// and, when needed, SIGKILL to the whole group, confirm from /proc that no
// live member remains, and reap the child. Every wait is bounded, so every
// stop ends with success or a text that says what was not confirmed.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "proc/child.hpp"
#include "proc/group.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent::process {

struct Limits {
  std::chrono::milliseconds exit_wait{3000};   // for the child to end by itself
  std::chrono::milliseconds group_wait{3000};  // after each group signal
  std::chrono::milliseconds reap_wait{3000};   // for the exit status
  std::chrono::milliseconds poll{50};          // between looks at the group
  proc::GroupScanLimits scan{};                // one /proc scan
};

// The exit status of our own unreaped child `pid`, noticed without reaping it
// (waitid with WNOWAIT): none while it runs. Error: the system's text.
Result<std::optional<proc::ExitStatus>> exit_unreaped(pid_t pid);

// (state byte, process group, thread count) of one stat record, or
// "ACP cleanup invalid process stat".
Result<proc::StatFields> linux_stat(std::string_view record);

// killpg: delivered (true), no such group (false), or
// "ACP cleanup signal {} to group {}: {}".
Result<bool> signal_group(pid_t pgid, int sig);

// Blocking: whether a live member of the group remains (see proc::scan_group),
// with the cleanup texts.
Result<bool> group_has_live_members(pid_t pgid, const proc::GroupScanLimits& limits = {});

// group_has_live_members on the blocking pool, waited for until `deadline`
// ("ACP cleanup group inspection timed out").
boost::asio::awaitable<Result<bool>> inspect_group(std::chrono::steady_clock::time_point deadline, pid_t pgid,
                                                   Limits limits = {});

// Whether the group was confirmed retired within group_wait. The leader's exit
// is noticed without reaping it, so its group id stays reserved.
boost::asio::awaitable<Result<bool>> wait_group(proc::Child& child, pid_t pgid, Limits limits = {});

// Queries the child, SIGKILLs it alone when it still runs, and collects its
// exit status within reap_wait.
boost::asio::awaitable<Status> reap_child(proc::Child& child, Limits limits = {});

// The group part of a stop: exit wait, SIGTERM, wait, and SIGKILL with a
// warning line when the group did not retire.
boost::asio::awaitable<Status> retire_group(proc::Child& child, pid_t pgid, std::string id, Limits limits = {});

// Reaps the child after a retirement and joins both results ("{}; {}").
boost::asio::awaitable<Status> finish_cleanup(Status retired, proc::Child& child, Limits limits = {});

// retire_group, then finish_cleanup. Without a group id: success at once.
boost::asio::awaitable<Status> stop_child(std::optional<pid_t> pgid, proc::Child& child, std::string id,
                                          Limits limits = {});

}  // namespace reda_vovu_zira::acp::agent::process
