// Timeouts, select and cancel tokens: the winner's value comes back, the losers
// are cancelled and have unwound before the result is returned.
#include "rt_test.hpp"

namespace time_test {

namespace {

using namespace rt_test;

// Sleeps for `d`, then yields `v`; its guard counts the unwinding.
asio::awaitable<int> slow_value(int v, std::chrono::milliseconds d, std::shared_ptr<std::atomic<int>> drops) {
  // The guard is built before the sleep, so it counts once whether the coroutine finishes normally
  // or is unwound by cancellation.
  DropProbe guard(drops);
  co_await rt::sleep(d);
  co_return v;
}

TEST(RtTime, WithTimeoutReturnsTheValueInTime) {
  rt::Runtime runtime(small());
  auto drops = counter();
  // The 1 ms operation beats the 2 s timeout; its guard ran on normal completion, so drops is 1.
  auto r = runtime.block_on(rt::with_timeout(slow_value(7, 1ms, drops), 2s));
  EXPECT_EQ(r, std::optional<int>(7));
  EXPECT_EQ(drops->load(), 1);
}

TEST(RtTime, WithTimeoutCancelsTheLateOperationBeforeReturning) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto start = std::chrono::steady_clock::now();
  auto seen_at_return = runtime.block_on([](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<int> {
    // The 10 ms timeout fires long before the one-hour sleep.
    auto r = co_await rt::with_timeout(slow_value(7, 1h, d), 10ms);
    EXPECT_FALSE(r.has_value());
    co_return d->load();  // the loser's guard must already have run
  }(drops));
  // Reading 1 inside the coroutine shows the losing operation was unwound before with_timeout
  // returned, not later.
  EXPECT_EQ(seen_at_return, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RtTime, WithTimeoutOnVoidSaysWhetherItFinished) {
  rt::Runtime runtime(small());
  // For a void operation with_timeout yields a bool: true when the operation finished in time.
  EXPECT_TRUE(runtime.block_on(rt::with_timeout(rt::sleep(1ms), 2s)));
  EXPECT_FALSE(runtime.block_on(rt::with_timeout(rt::sleep(1h), 5ms)));
  // with_deadline takes an absolute Clock time instead of a duration and behaves the same way.
  EXPECT_FALSE(runtime.block_on(rt::with_deadline(rt::sleep(1h), rt::Clock::now() + 5ms)));
}

TEST(RtTime, WithTimeoutRethrowsWhatTheOperationThrewInTime) {
  rt::Runtime runtime(small());
  auto boom = []() -> asio::awaitable<int> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
  };
  auto boom_void = []() -> asio::awaitable<void> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
  };
  // An exception thrown before the deadline propagates out of with_timeout rather than being
  // reported as a timeout.
  EXPECT_THROW(runtime.block_on(rt::with_timeout(boom(), 2s)), std::runtime_error);
  EXPECT_THROW(runtime.block_on(rt::with_timeout(boom_void(), 2s)), std::runtime_error);
  EXPECT_THROW(runtime.block_on(rt::with_deadline(boom(), rt::Clock::now() + 2s)), std::runtime_error);
}

TEST(RtTime, WithTimeoutKeepsMoveOnlyValuesAndManyRoundsInARow) {
  rt::Runtime runtime(small());
  auto total = runtime.block_on([]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 200; ++i) {
      // The result is a unique_ptr, so the value has to be moved through the optional and cannot
      // be copied.
      auto make = [](int v) -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(v); };
      auto r = co_await rt::with_timeout(make(i), 1h);
      if (r && *r) sum += **r;
    }
    co_return sum;
  }());
  // 0 + 1 + … + 199 = 199 × 200 / 2 = 19900, so every round returned its own value.
  EXPECT_EQ(total, 199 * 200 / 2);
}

TEST(RtTime, SelectReportsTheFirstAndUnwindsTheOthers) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto r = runtime.block_on([](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<std::pair<std::size_t, int>> {
    // The 2 ms branch wins, so v.index() is 1; the other value branch and the bare sleep are
    // cancelled.
    auto v = co_await rt::select(slow_value(1, 1h, d), slow_value(2, 2ms, d), rt::sleep(1h));
    co_return std::pair{v.index(), d->load()};
  }(drops));
  EXPECT_EQ(r.first, 1u);
  // The winner's guard ran on completion and the loser's on cancellation, which makes 2.
  EXPECT_EQ(r.second, 2);  // both value branches unwound by the time select returned
}

TEST(RtTime, SelectRethrowsTheWinnersException) {
  rt::Runtime runtime(small());
  auto boom = []() -> asio::awaitable<int> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
  };
  auto drops = counter();
  // boom wins after 1 ms and its exception is rethrown; the slow branch is unwound first, so drops
  // is already 1.
  EXPECT_THROW(runtime.block_on(rt::select(boom(), slow_value(1, 1h, drops))), std::runtime_error);
  EXPECT_EQ(drops->load(), 1);
}

TEST(RtTime, AbortingATaskInsideSelectCancelsEveryBranch) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto started = counter();
  auto task = runtime.spawn([drops, started]() -> asio::awaitable<void> {
    started->store(1);
    // Both branches park on one-hour sleeps, so only the abort can end them.
    co_await rt::select(slow_value(1, 1h, drops), slow_value(2, 1h, drops));
  });
  auto end = runtime.block_on([](rt::Task t, std::shared_ptr<std::atomic<int>> s) -> asio::awaitable<rt::TaskEnd> {
    EXPECT_TRUE(co_await eventually([&] { return s->load() == 1; }));
    // The extra 2 ms gives both branches time to construct their guards and reach their sleeps.
    co_await rt::sleep(2ms);
    t.abort();
    co_return co_await join_within(t);
  }(task, started));
  EXPECT_EQ(end, rt::TaskEnd::aborted);
  // Both branch guards ran, so the abort reached each branch inside select.
  EXPECT_EQ(drops->load(), 2);
}

TEST(RtCancel, EveryWaiterWakesAndChildrenFollowTheParent) {
  rt::Runtime runtime(small());
  rt::CancelToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto woken = counter();
  std::vector<rt::Task> waiters;
  // root and grandchild each appear twice, so two waiters on one token are woken together.
  for (auto& tok : {root, child, grandchild, root, grandchild}) {
    waiters.push_back(runtime.spawn([tok, woken]() -> asio::awaitable<void> {
      co_await tok.cancelled();
      woken->fetch_add(1);
    }));
  }
  // A child cancelled on its own does not reach its parent.
  auto side = root.child();
  side.cancel();
  EXPECT_FALSE(root.is_cancelled());
  runtime.block_on([](std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
    co_await rt::sleep(5ms);
    // No waiter woke in 5 ms, so cancelling side did not reach its parent or siblings.
    EXPECT_EQ(w->load(), 0);
  }(woken));
  // Cancelling root reaches child and grandchild at once, as the check that follows confirms.
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  runtime.block_on([](std::vector<rt::Task> ts) -> asio::awaitable<void> {
    for (auto& t : ts) EXPECT_EQ(co_await join_within(t), rt::TaskEnd::completed);
  }(waiters));
  // Five waiters and five wakes: each waiter, including those sharing a token, woke once.
  EXPECT_EQ(woken->load(), 5);
  // A child made after the cancel is born cancelled; waiting on it ends at once.
  EXPECT_TRUE(root.child().is_cancelled());
  // The wait on a token that is born cancelled finishes well within the 1 s timeout.
  EXPECT_TRUE(runtime.block_on(rt::with_timeout(root.child().cancelled(), 1s)));
}

TEST(RtCancel, WithCancelRacesTheOperationAgainstTheToken) {
  rt::Runtime runtime(small());
  rt::CancelToken token;
  auto drops = counter();
  // The operation finishes in 1 ms before anything cancels the token; its guard makes drops 1.
  EXPECT_EQ(runtime.block_on(rt::with_cancel(slow_value(3, 1ms, drops), token)), std::optional<int>(3));
  // The token is cancelled once the operation is under way (on a loaded
  // machine a fixed delay could cancel it before it started, and an
  // operation that never starts has nothing to unwind).
  auto begun = counter();
  auto r = runtime.block_on([](rt::CancelToken t, std::shared_ptr<std::atomic<int>> d,
                               std::shared_ptr<std::atomic<int>> b) -> asio::awaitable<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    // The helper checks begun every 1 ms and cancels only after op has set it, so the guard in
    // slow_value exists when the cancel lands.
    rt::spawn(ex, [t, b]() -> asio::awaitable<void> {
      while (b->load() == 0) co_await rt::sleep(1ms);
      t.cancel();
    });
    auto op = [](std::shared_ptr<std::atomic<int>> dd, std::shared_ptr<std::atomic<int>> bb) -> asio::awaitable<int> {
      // Set before awaiting slow_value, so the helper cancels only once the operation is under
      // way.
      bb->store(1);
      co_return co_await slow_value(4, 1h, dd);
    };
    co_return co_await rt::with_cancel(op(d, b), t);
  }(token, drops, begun));
  EXPECT_FALSE(r.has_value());
  // One guard from the first call and one from the cancelled slow_value make 2.
  EXPECT_EQ(drops->load(), 2);
  // Against a token cancelled already, the operation never starts.
  auto started = counter();
  auto never = [](std::shared_ptr<std::atomic<int>> s) -> asio::awaitable<void> {
    s->store(1);
    co_return;
  };
  // For a void operation with_cancel yields a bool; false here because the token was cancelled
  // before the call.
  EXPECT_FALSE(runtime.block_on(rt::with_cancel(never(started), token)));
  EXPECT_EQ(started->load(), 0);
}

}  // namespace

}  // namespace time_test
