/*
 * Stops a child and reaps it, escalating from closing stdin to SIGTERM to SIGKILL. stop_group
 * waits a grace period, then sends SIGTERM to the child's group while the leader is still
 * unreaped. It then waits in group_settled, which alternates waits on the leader with /proc scans
 * of the group, and finally sends SIGKILL to group and leader. close_and_kill is the short form
 * that skips SIGTERM and kills only the leader. Both return the stored status when the child was
 * already reaped, and both reap only at the end.
 */
#include "proc/stop.hpp"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proc/group.hpp"

namespace reda_vovu_zira::proc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Reaps a child already seen to have exited.
Result<ExitStatus> reap_exited(Child& child) {
  DV_TRY_ASSIGN(auto st, child.try_wait());
  if (!st) return fail("pid {} exited but could not be reaped", child.pid());
  return *st;
}

// Waits until the leader has exited and no other member of its group lives,
// or until `deadline`. True when that happened. The leader stays unreaped.
asio::awaitable<Result<bool>> group_settled(Child& child, Clock::time_point deadline, std::chrono::milliseconds poll) {
  for (;;) {
    auto left = deadline - Clock::now();
    // A deadline already passed is clamped to zero, which checks once without waiting.
    DV_CO_TRY_ASSIGN(bool exited, co_await child.wait_exit_for(std::max(left, Clock::duration::zero())));
    if (exited) {
      // A leader without a group of its own is settled once it has exited.
      if (!child.pgid()) co_return true;
      DV_CO_TRY_ASSIGN(bool live, group_has_live_members(*child.pgid()));
      if (!live) co_return true;
    }
    if (Clock::now() >= deadline) co_return false;
    boost::system::error_code ec;
    // Sleeps one poll interval but never past the deadline; a timer error is ignored and the loop
    // checks again.
    asio::steady_timer timer(child.get_executor(), std::min(deadline, Clock::now() + poll));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<Result<Stopped>> stop_group(Child& child, StopLimits limits) {
  if (child.reaped()) co_return Stopped{*child.status()};
  child.close_stdin();
  Stopped out{ExitStatus(0)};

  // The grace lets a child that exits on end of input finish before any signal.
  DV_CO_TRY_ASSIGN(bool exited, co_await child.wait_exit_for(limits.grace));
  // The leader is unreaped here, so its group id is still its own.
  if (child.pgid()) {
    DV_CO_TRY_ASSIGN(out.sent_term, child.signal_group(SIGTERM));
  } else if (!exited) {
    DV_CO_TRY_ASSIGN(out.sent_term, child.kill(SIGTERM));
  }
  // An exited leader still comes here when its group got SIGTERM, since other members may remain.
  // With nothing sent and the leader gone, the wait is skipped.
  if (out.sent_term || !exited) {
    DV_CO_TRY_ASSIGN(bool settled, co_await group_settled(child, Clock::now() + limits.term_wait, limits.poll));
    if (!settled) {
      if (child.pgid()) {
        DV_CO_TRY_ASSIGN(bool delivered, child.signal_group(SIGKILL));
        out.sent_kill = delivered;
      }
      // SIGKILL also goes to the leader directly, which covers a child without a group; a delivery
      // by either call sets sent_kill.
      DV_CO_TRY_ASSIGN(bool delivered, child.kill(SIGKILL));
      out.sent_kill = out.sent_kill || delivered;
      DV_CO_TRY_ASSIGN(bool gone, co_await child.wait_exit_for(limits.kill_wait));
      // A leader still running after SIGKILL is returned as an error and stays unreaped.
      if (!gone) co_return fail("pid {} did not exit within {} ms of SIGKILL", child.pid(), limits.kill_wait.count());
    }
  }
  // Reaping comes last because after it the pid and group id may be reused.
  DV_CO_TRY_ASSIGN(out.status, reap_exited(child));
  co_return out;
}

asio::awaitable<Result<Stopped>> close_and_kill(Child& child, std::chrono::milliseconds grace,
                                                std::chrono::milliseconds kill_wait) {
  if (child.reaped()) co_return Stopped{*child.status()};
  child.close_stdin();
  Stopped out{ExitStatus(0)};
  // Unlike stop_group, no SIGTERM is sent and the rest of the group is never signalled: stdin is
  // closed, then SIGKILL follows the grace.
  DV_CO_TRY_ASSIGN(bool exited, co_await child.wait_exit_for(grace));
  if (!exited) {
    DV_CO_TRY_ASSIGN(out.sent_kill, child.kill(SIGKILL));
    DV_CO_TRY_ASSIGN(bool gone, co_await child.wait_exit_for(kill_wait));
    if (!gone) co_return fail("pid {} did not exit within {} ms of SIGKILL", child.pid(), kill_wait.count());
  }
  DV_CO_TRY_ASSIGN(out.status, reap_exited(child));
  co_return out;
}

}  // namespace reda_vovu_zira::proc
