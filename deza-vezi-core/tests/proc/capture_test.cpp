/*
 * Tests proc::output and proc::run_capture, which collect a child's stdout and stderr up to a byte
 * limit, report whether anything was cut off, and return the exit status. Tests that call output()
 * spawn the child themselves and drive the coroutine on a local io_context. run_capture does its
 * own spawning, feeds the given input, and applies a timeout. Each test ends with the child's
 * status, and several also check that no unreaped child is left behind.
 */
#include "proc/capture.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "proc/group.hpp"
#include "proc_testing.hpp"

namespace proc_capture_test {

namespace asio = boost::asio;
namespace proc = reda_vovu_zira::proc;
using namespace std::chrono_literals;
using proc_testing::drive;

namespace {

// Builds a shell command with stdin from the null device and both output streams as pipes.
// kill_on_drop is set so a child from a failed case does not outlive the test.
proc::Child start(asio::io_context& io, const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.kill_on_drop = proc::KillOnDrop::child;
  auto c = proc::spawn(io.get_executor(), cmd);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

}  // namespace

TEST(ProcCapture, KeepsAtMostTheLimit) {
  asio::io_context io;
  struct Case {
    std::size_t produced, limit;
    bool truncated;
  };
  // The cases are: exactly at the limit (not truncated), one byte over, far over, and nothing
  // written at all.
  for (const Case& k : {Case{1000, 1000, false}, Case{1001, 1000, true}, Case{200000, 1000, true}, Case{0, 10, false}}) {
    auto child = start(io, "head -c " + std::to_string(k.produced) + " /dev/zero; echo err >&2");
    auto out = drive(io, [&] { return proc::output(child, k.limit); });
    ASSERT_TRUE(out.ok()) << out.error();
    // The kept size is min(produced, limit). For example, 1001 bytes with a limit of 1000 keeps
    // 1000 and sets truncated.
    EXPECT_EQ(out->out.bytes.size(), std::min(k.produced, k.limit)) << k.produced;
    EXPECT_EQ(out->out.truncated, k.truncated) << k.produced;
    EXPECT_EQ(out->err.bytes, "err\n");
    // Drained, so the writer finished normally.
    EXPECT_TRUE(out->status.success());
  }
}

TEST(ProcCapture, ClosingAtTheLimitEndsAnEndlessWriter) {
  asio::io_context io;
  proc::Command cmd("/usr/bin/yes");
  cmd.out = proc::Stdio::pipe();
  auto child = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child.ok());
  // With AtLimit::close the pipe is shut after 4096 bytes, so yes, which never stops writing, is
  // killed on its next write. The default used above keeps draining instead.
  auto out = drive(io, [&] { return proc::output(*child, 4096, proc::AtLimit::close); });
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.bytes.size(), 4096u);
  EXPECT_EQ(out->out.bytes.substr(0, 4), "y\ny\n");
  EXPECT_TRUE(out->out.truncated);
  EXPECT_EQ(out->status.signal(), SIGPIPE);
}

TEST(ProcCapture, RunCaptureFeedsInputAndCollects) {
  proc::Command cmd("/bin/sh", {"-c", "tr a-z A-Z; echo done >&2; exit 2"});
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  proc::RunOptions opts;
  opts.timeout = 5s;
  opts.input = std::string(100000, 'x');  // more than a pipe buffer
  // tr echoes input as it reads it. With 100000 bytes in and out, the run finishes only if feeding
  // stdin and reading stdout overlap; otherwise both pipes fill and each side waits on the other.
  auto r = proc::run_capture(cmd, opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  // A non-zero exit is still an ok result; the code travels in status.
  EXPECT_EQ(r->status.code(), 2);
  EXPECT_EQ(r->out.bytes, std::string(100000, 'X'));
  EXPECT_EQ(r->err.bytes, "done\n");

  opts.input.clear();
  // Only 10 bytes are kept, but the rest is still read, so head ends normally instead of by a
  // signal.
  opts.max_bytes = 10;
  proc::Command big("/bin/sh", {"-c", "head -c 100000 /dev/zero"});
  big.out = proc::Stdio::pipe();
  auto b = proc::run_capture(big, opts);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->out.bytes.size(), 10u);
  EXPECT_TRUE(b->out.truncated);
  EXPECT_TRUE(b->status.success());

  // A program that cannot start makes the result itself fail, with the system error text.
  auto missing = proc::run_capture(proc::Command("/nonexistent/prog"), opts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcCapture, RunCaptureTimeoutKillsTheGroup) {
  // The child and a background grandchild both hold stdout open and never end.
  proc::Command cmd("/bin/sh", {"-c", "sleep 30 & echo $!; exec sleep 30"});
  cmd.out = proc::Stdio::pipe();
  proc::RunOptions opts;
  opts.timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::run_capture(cmd, opts);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  // The bound of 5s sits well under the 30s sleeps. It shows that the run ends at the timeout and
  // does not wait for the grandchild that still holds stdout.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r->status.signal(), SIGKILL);
  // The only line of output is the background sleep's pid from $!. It must die too, so the kill
  // reaches the whole group and not only the shell.
  auto pids = proc_testing::pids_in(r->out.bytes);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(proc_testing::eventually([&] { return !proc_testing::alive(pids[0]); }));
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

}  // namespace proc_capture_test
