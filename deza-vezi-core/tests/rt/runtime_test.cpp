// The runtime: block_on from the main thread, and a shutdown that aborts what
// still runs without hanging.
#include "rt_test.hpp"

#include "result.hpp"

namespace runtime_test {

namespace {

using namespace rt_test;
using reda_vovu_zira::Result;

// The 1 ms sleep makes greet suspend once before producing its result, so block_on must resume it
// from the timer; an empty name takes the fail branch, and any other name is prefixed, e.g. "node"
// becomes "hello node".
asio::awaitable<Result<std::string>> greet(std::string who) {
  co_await rt::sleep(1ms);
  if (who.empty()) co_return reda_vovu_zira::fail("no name");
  co_return "hello " + who;
}

// The parameter is the worker count handed to small(), and the instantiation runs it with 0, 1 and
// 3, so block_on is checked both with and without worker threads.
class RtRuntimeBlockOn : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RtRuntimeBlockOn, DrivesOneTaskToItsValue) {
  rt::RuntimeOptions o = small(GetParam());
  rt::Runtime runtime(o);
  auto r = runtime.block_on(greet("node"));  // Result has no default constructor
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello node");
  EXPECT_EQ(runtime.block_on(greet("")).error(), "no name");
  auto thrower = []() -> asio::awaitable<int> {
    co_await rt::sleep(1ms);
    throw std::logic_error("bad");
  };
  // The exception is thrown after the coroutine has suspended, yet it still reaches the caller of
  // block_on instead of being lost.
  EXPECT_THROW(runtime.block_on(thrower()), std::logic_error);
  // Blocking work completes back into a runtime without workers too.
  auto job = [] { return 7; };
  EXPECT_EQ(runtime.block_on(rt::blocking(job)), 7);
}

INSTANTIATE_TEST_SUITE_P(Workers, RtRuntimeBlockOn, ::testing::Values(0u, 1u, 3u));

TEST(RtRuntime, ShutdownAbortsParkedTasksAndRunsTheirGuards) {
  auto drops = counter();
  auto started = counter();
  rt::Mutex never_released;
  // This guard is never dropped, so the first spawned task parks inside lock() for as long as the
  // runtime lives.
  auto held = never_released.try_lock();
  // Keeping tx alive means the channel never closes, so recv() in the second task parks instead of
  // returning.
  auto [tx, rx] = rt::Channel<int>::bounded(1);
  auto start = std::chrono::steady_clock::now();
  {
    rt::Runtime runtime(small());
    runtime.spawn([never_released, drops, started]() -> asio::awaitable<void> {
      DropProbe g(drops);
      started->fetch_add(1);
      auto l = co_await never_released.lock();
    });
    runtime.spawn([r = std::move(rx), drops, started]() mutable -> asio::awaitable<void> {
      DropProbe g(drops);
      started->fetch_add(1);
      (void)co_await r.recv();
    });
    runtime.spawn([drops, started]() -> asio::awaitable<void> {
      DropProbe g(drops);
      started->fetch_add(1);
      co_await rt::sleep(1h);
    });
    // Waiting until all three have started makes sure each guard exists before ~Runtime; a task
    // that never ran would leave drops below 3.
    ASSERT_TRUE(poll_until([&] { return started->load() == 3; }));
  }  // ~Runtime
  // Well under the hour-long sleep: destruction aborted the parked tasks rather than waiting for
  // them to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(drops->load(), 3);
  // The aborted lock() waiter was taken out of the mutex queue, not left behind as a stale entry.
  EXPECT_EQ(never_released.waiters(), 0u);
}

TEST(RtRuntime, ShutdownOfACurrentThreadRuntimeUnwindsItsTasks) {
  auto drops = counter();
  {
    rt::Runtime runtime(rt::Runtime::current_thread());
    runtime.spawn([drops]() -> asio::awaitable<void> {
      DropProbe g(drops);
      co_await rt::sleep(1h);
    });
    auto short_job = []() -> asio::awaitable<void> { co_await rt::sleep(1ms); };
    // In a current-thread runtime tasks only run while block_on drives the context, so the sleeper
    // is spawned first and starts only here.
    runtime.block_on(short_job());  // the sleeper has started meanwhile
    runtime.shutdown();
    runtime.shutdown();  // idempotent
  }
  // The single guard ran, so shutdown unwound the sleeper that was parked on its one-hour timer.
  EXPECT_EQ(drops->load(), 1);
}

TEST(RtRuntime, ShutdownDoesNotWaitForLongBlockingWorkBeyondItsGrace) {
  rt::RuntimeOptions o = small();
  o.shutdown_grace = 50ms;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  {
    rt::Runtime runtime(o);
    runtime.spawn([release]() -> asio::awaitable<void> {
      // The job spins until release is set, which happens only after the runtime is gone, so it
      // outlives shutdown.
      auto job = [release] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
      };
      co_await rt::blocking(job);
    });
    // Gives the task a moment to hand the job to rt::blocking before the runtime is destroyed.
    std::this_thread::sleep_for(5ms);
  }
  // Destruction returned after about the 50 ms grace instead of waiting for the still-spinning
  // job.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release->store(true);  // the abandoned thread finishes on its own
}

}  // namespace

}  // namespace runtime_test
