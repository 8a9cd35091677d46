// The test kit's program runner.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "testkit/testkit.hpp"

namespace run_test {

// A program that ends without reading its input closes the pipe before the
// runner's write ends (the input is larger than a pipe holds): the write
// fails, and the runner, not the test program, takes the SIGPIPE (here with
// its default action, which ends a program, whatever other tests set).
TEST(TestkitRun, AProgramThatLeavesItsInputUnreadEndsWithoutTakingTheTestDown) {
  struct DefaultPipeSignal {
    void (*old)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultPipeSignal() { std::signal(SIGPIPE, old); }
  } pipe_signal;
  testkit::RunOptions opts;
  opts.stdin_text.assign(1 << 20, 'x');
  auto r = testkit::run({"/bin/sh", "-c", "exec 0<&-; echo gone; exit 3"}, opts);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "gone\n");
}

}  // namespace run_test
