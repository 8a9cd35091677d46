// The async mutex: FIFO hand-over, try_lock, and no stuck lock under cancellation.
#include "rt_test.hpp"

#include <mutex>
#include <random>

namespace mutex_test {

namespace {

using namespace rt_test;

TEST(RtMutex, WaitersGetTheLockInArrivalOrder) {
  rt::Runtime runtime(small(4));
  rt::Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<rt::Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(runtime.spawn([m, i, &order, &order_mu]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }
      co_await rt::sleep(1ms);  // held across an await
    }));
    // Each waiter is queued before the next one is started.
    ASSERT_TRUE(poll_until([&] { return m.waiters() == static_cast<std::size_t>(i) + 1; }));
  }
  held.reset();
  runtime.block_on(join_all(tasks));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(m.is_locked());
}

TEST(RtMutex, TryLockCannotBargeAheadOfAWaiter) {
  rt::Runtime runtime(small());
  rt::Mutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  auto release = std::make_shared<rt::CancelToken>();
  auto waiter = runtime.spawn([m, release]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    co_await release->cancelled();
  });
  ASSERT_TRUE(poll_until([&] { return m.waiters() == 1; }));
  held->unlock();
  // The lock went straight to the waiter: nobody can take it in between.
  EXPECT_FALSE(m.try_lock());
  EXPECT_TRUE(m.is_locked());
  release->cancel();
  runtime.block_on(join_all({waiter}));
  auto again = m.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(held->owns_lock());
}

TEST(RtMutex, GuardsMoveAndReleaseOnce) {
  rt::Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  rt::MutexGuard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(m.is_locked());
  moved = rt::MutexGuard{};  // assigning over a held guard releases it
  EXPECT_FALSE(m.is_locked());
}

TEST(RtMutex, OwnedGuardKeepsTheMutexAlive) {
  std::optional<rt::MutexGuard> g;
  {
    rt::Mutex m;
    g = m.try_lock();
  }
  ASSERT_TRUE(g && g->owns_lock());
  g->unlock();  // the state outlived every Mutex handle
  EXPECT_FALSE(g->owns_lock());
}

TEST(RtMutex, TimedOutWaiterLeavesTheQueue) {
  rt::Runtime runtime(small());
  rt::Mutex m;
  auto held = m.try_lock();
  auto r = runtime.block_on(rt::with_timeout(m.lock(), 5ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(m.waiters(), 0u);
  held.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(RtMutex, LockHandedToAWaiterThatIsCancelledAtTheSameTimeIsNotLost) {
  // Release the lock while the waiter's timeout fires, many times over, so the
  // hand-over and the cancellation race; the mutex must end up free each time.
  rt::Runtime runtime(small(4));
  rt::Mutex m;
  std::mt19937 rng(7);
  int got = 0;
  for (int round = 0; round < 200; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto timeout = std::chrono::microseconds(rng() % 300);
    auto hold = std::chrono::microseconds(rng() % 300);
    // A few rounds with a sure outcome each way, the rest at random.
    if (round % 20 == 0) timeout = 1s;
    if (round % 20 == 1) hold = 3ms, timeout = 20us;
    auto waiter = runtime.spawn([m, timeout, &got]() -> asio::awaitable<void> {
      auto g = co_await rt::with_timeout(m.lock(), timeout);
      if (g) ++got;
    });
    std::this_thread::sleep_for(hold);
    held.reset();
    runtime.block_on(join_all({waiter}));
    ASSERT_FALSE(m.is_locked()) << "round " << round;
    ASSERT_EQ(m.waiters(), 0u);
  }
  // Both outcomes happened (otherwise the race was never exercised).
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 200);
}

TEST(RtMutex, ExclusiveUnderMultiThreadedContention) {
  rt::Runtime runtime(small(4));
  rt::Mutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // plain: only the mutex protects it
  std::vector<rt::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn([=, &inside, &overlaps, &counter]() -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        std::optional<rt::MutexGuard> g;
        if (t % 3 == 0) g = m.try_lock();
        if (!g && t % 3 == 1) {
          auto timed = co_await rt::with_timeout(m.lock(), 1ms);
          if (timed) g = std::move(*timed);
        }
        if (!g) g = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        long seen = counter;
        if (i % 16 == 0) co_await yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  runtime.block_on(join_all(tasks));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 8 * 300);
  EXPECT_FALSE(m.is_locked());
}

}  // namespace

}  // namespace mutex_test
