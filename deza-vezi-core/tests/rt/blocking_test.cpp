// The blocking pool: work runs off the workers, resumes on the caller's strand,
// grows on demand up to its cap, retires idle threads, and never strands a waiter.
#include "rt_test.hpp"

#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <future>

namespace blocking_test {

namespace {

using namespace rt_test;

// A gate blocking pool threads until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

TEST(RtBlocking, RunsOffTheWorkersAndResumesOnTheCallersStrand) {
  rt::Runtime runtime(small());
  auto checks = std::make_shared<std::vector<bool>>();
  auto task = runtime.spawn([checks]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    checks->push_back(strand != nullptr);
    auto caller = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    auto worker = co_await rt::blocking(job);
    checks->push_back(worker != caller);
    checks->push_back(strand && strand->running_in_this_thread());
  });
  runtime.block_on(join_all({task}));
  EXPECT_EQ(*checks, (std::vector<bool>{true, true, true}));
}

TEST(RtBlocking, ValuesAndFailuresComeBack) {
  rt::Runtime runtime(small());
  // rethrown by blocking()
  auto boom = [] { throw std::runtime_error("keychain locked"); };
  EXPECT_THROW(runtime.block_on(rt::blocking(boom)), std::runtime_error);
  auto forty_two = [] { return 42; };
  EXPECT_EQ(runtime.block_on(rt::blocking(forty_two)), 42);
  // described by spawn_blocking().join(), for "... task failed: {}" texts
  auto failed = rt::spawn_blocking(runtime.executor(), boom);
  auto r = runtime.block_on(failed.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task threw an exception: keychain locked");
  auto ok = rt::spawn_blocking(runtime.executor(), [] {});
  EXPECT_TRUE(runtime.block_on(ok.join()).ok());
  // move-only captures and results
  auto owned = std::make_unique<int>(5);
  auto moved = rt::spawn_blocking(runtime.executor(), [p = std::move(owned)] { return std::make_unique<int>(*p + 1); });
  auto v = runtime.block_on(moved.join());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, 6);
}

TEST(RtBlocking, GrowsOnDemandUpToItsCapAndQueuesTheRest) {
  rt::RuntimeOptions o = small();
  o.blocking.max_threads = 2;
  rt::Runtime runtime(o);
  auto gate = std::make_shared<Gate>();
  std::vector<rt::BlockingTask<void>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(rt::spawn_blocking(runtime.executor(), [gate] { gate->pass(); }));
  ASSERT_TRUE(poll_until([&] { return gate->count() == 2; }));
  EXPECT_EQ(runtime.blocking_pool().threads(), 2u);
  EXPECT_EQ(runtime.blocking_pool().queued(), 2u);
  gate->release();
  runtime.block_on([](std::vector<rt::BlockingTask<void>> js) -> asio::awaitable<void> {
    for (auto& j : js) EXPECT_TRUE((co_await j.join()).ok());
  }(std::move(jobs)));
  EXPECT_EQ(gate->count(), 4);
}

TEST(RtBlocking, IdleThreadsRetire) {
  rt::RuntimeOptions o = small();
  o.blocking.keep_alive = 20ms;
  rt::Runtime runtime(o);
  auto gate = std::make_shared<Gate>();
  std::vector<rt::BlockingTask<void>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(rt::spawn_blocking(runtime.executor(), [gate] { gate->pass(); }));
  ASSERT_TRUE(poll_until([&] { return gate->count() == 3; }));
  EXPECT_EQ(runtime.blocking_pool().threads(), 3u);
  gate->release();
  EXPECT_TRUE(poll_until([&] { return runtime.blocking_pool().threads() == 0; }));
  // and come back when needed
  EXPECT_EQ(runtime.block_on(rt::blocking([] { return 1; })), 1);
}

TEST(RtBlocking, ACancelledWaitEndsAtOnceWhileTheWorkFinishes) {
  rt::Runtime runtime(small());
  auto gate = std::make_shared<Gate>();
  auto finished = counter();
  auto start = std::chrono::steady_clock::now();
  auto job = [gate, finished] {
    gate->pass();
    finished->store(1);
  };
  auto r = runtime.block_on(rt::with_timeout(rt::blocking(job), 5ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(finished->load(), 0);
  gate->release();
  EXPECT_TRUE(poll_until([&] { return finished->load() == 1; }));
}

TEST(RtBlocking, WorkRefusedAfterTheRuntimeClosedItsPool) {
  rt::Runtime runtime(small());
  EXPECT_TRUE(runtime.blocking_pool().close(100ms));
  auto job = rt::spawn_blocking(runtime.executor(), [] { return 1; });
  auto r = runtime.block_on(job.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task was cancelled");
  auto refused = [] { return 2; };
  EXPECT_THROW(runtime.block_on(rt::blocking(refused)), boost::system::system_error);
}

}  // namespace

}  // namespace blocking_test
