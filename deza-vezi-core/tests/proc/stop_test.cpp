/*
 * Exercises stop_group, close_and_kill and the group helpers on /bin/sh children with piped stdin
 * and stdout. Each test owns an io_context and runs each coroutine to its end with drive, so steps
 * happen in order: spawn, read the pids the script echoes, stop, then look in /proc for survivors
 * and unreaped children. Most scripts leave background sleeps, so a test can check that group
 * members ended and not only the shell.
 */
#include "proc/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proc/group.hpp"
#include "proc_testing.hpp"

namespace stop_test {

namespace asio = boost::asio;
namespace proc = reda_vovu_zira::proc;
using namespace std::chrono_literals;
using proc_testing::drive;

namespace {

proc::StopLimits quick() {
  proc::StopLimits l;
  l.grace = 100ms;
  l.term_wait = 300ms;
  l.kill_wait = 2000ms;
  return l;
}

// Reads `lines` lines of pids the child prints on stdout.
std::vector<pid_t> read_pids(asio::io_context& io, proc::Child& child, int lines) {
  // async_read_until may read past the newline into buf, so only the first n bytes are taken and
  // consumed; the rest waits for the next line.
  return drive(io, [&]() -> asio::awaitable<std::vector<pid_t>> {
    asio::streambuf buf;
    std::string text;
    for (int i = 0; i < lines; ++i) {
      std::size_t n = co_await asio::async_read_until(*child.stdout_pipe(), buf, '\n', asio::use_awaitable);
      text.append(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
      buf.consume(n);
    }
    co_return proc_testing::pids_in(text);
  });
}

// A new group by default keeps group signals away from the test process; kill_on_drop on the group
// covers a Child dropped before it was stopped, as when an ASSERT ends a test.
proc::Child start_script(asio::io_context& io, const std::string& script, proc::Group group = proc::Group::new_group) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.group = group;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  auto c = proc::spawn(io.get_executor(), cmd);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

}  // namespace

TEST(ProcStop, ChildThatEndsWithItsInputNeedsNoSignal) {
  asio::io_context io;
  auto child = start_script(io, "cat >/dev/null; exit 4");
  auto limits = quick();
  limits.grace = 10s;  // ends long before: the close of stdin was enough
  auto t0 = std::chrono::steady_clock::now();
  auto r = drive(io, [&] { return proc::stop_group(child, limits); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Code 4 is the script's own exit, not a signal.
  EXPECT_EQ(r->status.code(), 4);
  EXPECT_FALSE(r->sent_kill);
  EXPECT_TRUE(child.reaped());
  // A second stop gives the same status at once.
  auto again = drive(io, [&] { return proc::stop_group(child, quick()); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, r->status);
}

TEST(ProcStop, TermThenKillReachesTheWholeGroup) {
  asio::io_context io;
  // The shell and its background children ignore SIGTERM (ignored signals
  // are inherited), so only SIGKILL to the group ends them.
  auto child = start_script(io, "trap '' TERM; sleep 30 & echo $!; sleep 30 & echo $!; wait");
  // Reading both pids first makes sure the background sleeps exist before the stop begins.
  auto grandchildren = read_pids(io, child, 2);
  ASSERT_EQ(grandchildren.size(), 2u);
  auto r = drive(io, [&] { return proc::stop_group(child, quick()); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->sent_term);
  EXPECT_TRUE(r->sent_kill);
  // The shell ignored SIGTERM, so its status records SIGKILL.
  EXPECT_EQ(r->status.signal(), SIGKILL);
  for (pid_t g : grandchildren) EXPECT_TRUE(proc_testing::eventually([&] { return !proc_testing::alive(g); })) << g;
  EXPECT_FALSE(*proc::group_has_live_members(child.pid()));
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcStop, TermIsEnoughForAnOrdinaryChild) {
  asio::io_context io;
  auto child = start_script(io, "sleep 30 & echo $!; wait");
  auto g = read_pids(io, child, 1);
  auto r = drive(io, [&] { return proc::stop_group(child, quick()); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->sent_term);
  EXPECT_FALSE(r->sent_kill);
  // With SIGTERM at its default the shell dies of it, so no kill follows.
  EXPECT_EQ(r->status.signal(), SIGTERM);
  EXPECT_FALSE(proc_testing::alive(g.at(0)));
}

TEST(ProcStop, MembersLeftByAnExitedLeaderAreStopped) {
  asio::io_context io;
  // The leader ends when its input closes but leaves a member behind. The
  // leader is noticed (not reaped) before the group is signalled.
  auto child = start_script(io, "sleep 30 & echo $!; read line; exit 0");
  auto g = read_pids(io, child, 1);
  auto r = drive(io, [&] { return proc::stop_group(child, quick()); });
  ASSERT_TRUE(r.ok()) << r.error();
  // Code 0 is the leader's own exit; SIGTERM still went to the group for the sleep it left.
  EXPECT_EQ(r->status.code(), 0);
  EXPECT_TRUE(r->sent_term);
  EXPECT_FALSE(r->sent_kill);
  EXPECT_TRUE(proc_testing::eventually([&] { return !proc_testing::alive(g.at(0)); }));
}

TEST(ProcStop, WithoutAGroupOnlyTheChildIsSignalled) {
  asio::io_context io;
  // inherit keeps the child in the test's own group, so a group signal would reach the test; exec
  // makes sleep the child itself, so SIGTERM reaches it.
  auto child = start_script(io, "exec sleep 30", proc::Group::inherit);
  auto r = drive(io, [&] { return proc::stop_group(child, quick()); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.signal(), SIGTERM);
  EXPECT_EQ(::getpgrp(), ::getpgid(0));  // we are still here
}

TEST(ProcStop, CloseAndKill) {
  asio::io_context io;
  {
    auto child = start_script(io, "cat >/dev/null", proc::Group::inherit);
    // The first limit is the grace after stdin closes; cat ends at once then, so no kill is
    // needed.
    auto r = drive(io, [&] { return proc::close_and_kill(child, 1000ms, 1000ms); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_FALSE(r->sent_kill);
  }
  {
    // Ignores the end of its input (and SIGTERM): killed after the grace.
    auto child = start_script(io, "trap '' TERM; exec sleep 30", proc::Group::inherit);
    auto t0 = std::chrono::steady_clock::now();
    auto r = drive(io, [&] { return proc::close_and_kill(child, 100ms, 1000ms); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_TRUE(r->sent_kill);
    EXPECT_EQ(r->status.signal(), SIGKILL);
  }
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcStop, GroupHelpers) {
  asio::io_context io;
  auto child = start_script(io, "sleep 30 & echo $!; wait");
  auto g = read_pids(io, child, 1);
  EXPECT_TRUE(*proc::group_has_live_members(child.pid()));
  // Signal 0 only checks that the group can be signalled; nothing is delivered.
  EXPECT_TRUE(*proc::signal_group(child.pid(), 0));
  EXPECT_FALSE(proc::signal_group(1, SIGTERM).ok());  // never init's group
  ASSERT_TRUE(*child.signal_group(SIGKILL));
  ASSERT_TRUE(*drive(io, [&] { return child.wait_exit_for(2s); }));
  // Members killed with the leader may linger briefly, hence the polling.
  EXPECT_TRUE(proc_testing::eventually([&] { return !*proc::group_has_live_members(child.pid()); }));
  ASSERT_TRUE(child.try_wait().ok());
  proc::GroupScanLimits tiny;
  // A scan capped at one entry stops short, so a live group gives an error; value_or(true) would
  // make such an error fail the check on the absent group.
  tiny.max_entries = 1;
  auto other = start_script(io, "sleep 30 & echo $!; wait");
  read_pids(io, other, 1);
  EXPECT_FALSE(proc::group_has_live_members(999999999, tiny).value_or(true));  // no such group: no scan
  EXPECT_FALSE(proc::group_has_live_members(other.pid(), tiny).ok());
}

}  // namespace stop_test
