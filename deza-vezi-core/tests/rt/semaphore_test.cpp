// The semaphore: permits come back when dropped, FIFO acquisition, and no
// permit is lost to a cancelled waiter.
#include "rt_test.hpp"

#include <random>

namespace semaphore_test {

namespace {

using namespace rt_test;

TEST(RtSemaphore, PermitsReturnWhenDroppedOrReleased) {
  // try_acquire returns an optional Permit that hands its count back when released or destroyed.
  rt::Semaphore sem(3);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count(), 2u);
  EXPECT_EQ(sem.available(), 1u);
  // Only 1 permit is free, so a request for 2 fails at once instead of waiting.
  EXPECT_FALSE(sem.try_acquire(2));
  rt::Permit moved = std::move(*a);
  a.reset();  // moved-from: gives nothing back
  EXPECT_EQ(sem.available(), 1u);
  moved.release();
  // The second release gives nothing back: the count ends at 3, not 5.
  moved.release();  // once only
  EXPECT_EQ(sem.available(), 3u);
  {
    auto b = sem.try_acquire();
    EXPECT_EQ(sem.available(), 2u);
  }
  EXPECT_EQ(sem.available(), 3u);
  auto c = sem.try_acquire();
  // forget drops the permit without returning it, so capacity stays lower until add_permits
  // restores it.
  c->forget();
  EXPECT_EQ(sem.available(), 2u);
  sem.add_permits(1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(RtSemaphore, ALargeRequestAtTheHeadHoldsBackSmallerOnes) {
  rt::Runtime runtime(small());
  rt::Semaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  auto got_big = counter();
  auto got_small = counter();
  auto big = runtime.spawn([sem, got_big]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(2);
    got_big->store(1);
  });
  // Confirms the large request is queued first, so it is the head of the queue.
  ASSERT_TRUE(poll_until([&] { return sem.waiters() == 1; }));
  auto little = runtime.spawn([sem, got_small]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    got_small->store(1);
  });
  ASSERT_TRUE(poll_until([&] { return sem.waiters() == 2; }));
  p1.reset();  // one free unit: the head wants two, so nobody proceeds
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got_big->load(), 0);
  EXPECT_EQ(got_small->load(), 0);
  // Try_acquire may not jump the queue either.
  EXPECT_FALSE(sem.try_acquire(1));
  // With both permits free the head takes two, then frees them, and the small request follows.
  p2.reset();
  runtime.block_on(join_all({big, little}));
  EXPECT_EQ(got_big->load() + got_small->load(), 2);
  // Both tasks dropped their permits when they ended, so the full count of 2 is back.
  EXPECT_EQ(sem.available(), 2u);
}

TEST(RtSemaphore, CancellingTheHeadLetsTheOthersThrough) {
  rt::Runtime runtime(small());
  rt::Semaphore sem(1);
  auto hold = sem.try_acquire();
  // The semaphore now holds 2 in total: one taken by hold and one free.
  sem.add_permits(1);  // one free now, but the head below wants three
  // Three permits can never be free at once here, so this request blocks the queue until it is
  // aborted.
  auto big = runtime.spawn([sem]() -> asio::awaitable<void> { auto p = co_await sem.acquire(3); });
  ASSERT_TRUE(poll_until([&] { return sem.waiters() == 1; }));
  auto little_got = counter();
  auto little = runtime.spawn([sem, little_got]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    little_got->store(1);
  });
  ASSERT_TRUE(poll_until([&] { return sem.waiters() == 2; }));
  // Removing the head lets the small request take the one free permit.
  big.abort();
  runtime.block_on([](rt::Task b, rt::Task l) -> asio::awaitable<void> {
    EXPECT_EQ(co_await join_within(b), rt::TaskEnd::aborted);
    EXPECT_EQ(co_await join_within(l), rt::TaskEnd::completed);
  }(big, little));
  EXPECT_EQ(little_got->load(), 1);
  hold.reset();
  // hold plus the permit the finished small task returned make 2.
  EXPECT_EQ(sem.available(), 2u);
}

TEST(RtSemaphore, CancelledWaitersNeverLeakAPermit) {
  rt::Runtime runtime(small(4));
  rt::Semaphore sem(2);
  // The fixed seed makes each task's request pattern the same on every run, although the thread
  // interleaving still varies.
  std::mt19937 rng(11);
  std::vector<rt::Task> tasks;
  for (int t = 0; t < 12; ++t) {
    auto seed = rng();
    tasks.push_back(runtime.spawn([sem, seed]() -> asio::awaitable<void> {
      std::mt19937 r(seed);
      for (int i = 0; i < 60; ++i) {
        // Each request is for 1 or 2 permits with a timeout of 0–399 µs, so many waits are
        // cancelled while queued; about half the granted permits are then held for up to 99 µs.
        auto p = co_await rt::with_timeout(sem.acquire(1 + r() % 2), std::chrono::microseconds(r() % 400));
        if (p && r() % 2) co_await rt::sleep(std::chrono::microseconds(r() % 100));
      }
    }));
  }
  // Aborts in the middle of it all, too.
  std::this_thread::sleep_for(5ms);
  tasks[0].abort();
  tasks[1].abort();
  runtime.block_on([](std::vector<rt::Task> ts) -> asio::awaitable<void> {
    // Aborted and completed are both accepted; failed would mean a task threw.
    for (auto& t : ts) EXPECT_NE(co_await join_within(t, 10'000ms), rt::TaskEnd::failed);
  }(tasks));
  // The count is back to 2 and no waiter is left, so no timeout or abort kept or lost a permit.
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiters(), 0u);
}

TEST(RtSemaphore, BoundsConcurrencyAcrossThreads) {
  rt::Runtime runtime(small(4));
  rt::Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::vector<rt::Task> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(runtime.spawn([sem, &inside, &peak]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto p = co_await sem.acquire();
        int now = inside.fetch_add(1) + 1;
        int prev = peak.load();
        // On failure compare_exchange_weak reloads prev, so the loop stops once peak is at least
        // now.
        while (now > prev && !peak.compare_exchange_weak(prev, now)) {
        }
        // Yielding while holding a permit lets other tasks contend while the inside count is
        // raised.
        if (i % 8 == 0) co_await yield();
        inside.fetch_sub(1);
      }
    }));
  }
  runtime.block_on(join_all(tasks));
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace

}  // namespace semaphore_test
