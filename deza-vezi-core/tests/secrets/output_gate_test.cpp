// The output gate: 32 slots refused at once when full, refusal while a
// protected browser session holds or requests the write side, work that
// outlives a caller who stops waiting, and faults that free their slot.
#include "secrets/output_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rt/rt.hpp"

namespace output_gate_test {

namespace gate = reda_vovu_zira::secrets::output_gate;
namespace rt = reda_vovu_zira::rt;
namespace asio = boost::asio;
using reda_vovu_zira::Result;
using namespace std::chrono_literals;

namespace {

rt::RuntimeOptions small() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// Polls until `pred` holds; false after a generous bound (a hang, not a timing check).
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

// An operation that runs until `release` is cancelled, then answers `value`.
auto held_op(rt::CancelToken release, int value) {
  return [release, value]() -> asio::awaitable<Result<int>> {
    co_await release.cancelled();
    co_return value;
  };
}

// The error text, or "<ok>" (so a check never reads the error of a success).
template <typename T>
std::string err(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error();
}

}  // namespace

TEST(OutputGate, ThirtyThirdOperationIsRefusedUntilOneEnds) {
  rt::Runtime runtime(small());
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::CancelToken> releases(gate::kSlots);
    auto answered = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::Task> callers;
    for (std::size_t i = 0; i < gate::kSlots; ++i) {
      callers.push_back(rt::spawn(ex, [op = held_op(releases[i], static_cast<int>(i)), answered]() -> asio::awaitable<void> {
        auto r = co_await gate::run(op);
        if (r.ok()) answered->fetch_add(1);
      }));
    }
    EXPECT_TRUE(co_await eventually([] { return gate::slots().available() == 0; }));
    EXPECT_EQ(gate::gate().readers(), gate::kSlots);

    auto op1 = held_op(rt::CancelToken(), 0);
    auto refused = co_await gate::run(op1);
    EXPECT_EQ(err(refused), "too many active local MCP operations");

    releases[7].cancel();
    EXPECT_TRUE(co_await eventually([&] { return answered->load() == 1; }));
    rt::CancelToken now;
    now.cancel();
    auto op2 = held_op(now, 99);
    auto admitted = co_await gate::run(op2);
    EXPECT_TRUE(admitted.ok() && *admitted == 99) << err(admitted);

    for (auto& r : releases) r.cancel();
    for (auto& c : callers) co_await c.join();
    EXPECT_EQ(answered->load(), static_cast<int>(gate::kSlots));
    EXPECT_EQ(gate::slots().available(), gate::kSlots);
    EXPECT_EQ(gate::gate().readers(), 0u);
  }());
}

TEST(OutputGate, SessionHeldOrRequestedRefusesNewWork) {
  rt::Runtime runtime(small());
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::CancelToken done;
    done.cancel();
    {
      // A session holds the write side: refused, and the slot comes back.
      rt::WriteGuard session = co_await gate::gate().write();
      auto op3 = held_op(done, 1);
      auto r = co_await gate::run(op3);
      EXPECT_EQ(err(r), "a protected browser session is active");
      EXPECT_EQ(gate::slots().available(), gate::kSlots);
      EXPECT_EQ(err(gate::ordinary()), "a protected browser session is active");
    }

    // A login waits for running work: new work is refused, running work ends normally.
    rt::CancelToken release;
    auto running = rt::spawn(ex, [op = held_op(release, 5)]() -> asio::awaitable<void> {
      auto r = co_await gate::run(op);
      EXPECT_TRUE(r.ok() && *r == 5);
    });
    EXPECT_TRUE(co_await eventually([] { return gate::gate().readers() == 1; }));
    auto granted = std::make_shared<std::atomic<bool>>(false);
    auto login = rt::spawn(ex, [granted]() -> asio::awaitable<void> {
      rt::WriteGuard w = co_await gate::gate().write();
      granted->store(true);
    });
    EXPECT_TRUE(co_await eventually([] { return gate::gate().writer_waiting(); }));
    auto op4 = held_op(done, 1);
    auto r = co_await gate::run(op4);
    EXPECT_EQ(err(r), "a protected browser session is active");
    EXPECT_FALSE(granted->load());
    release.cancel();
    co_await running.join();
    co_await login.join();
    EXPECT_TRUE(granted->load());

    // A login that gives up leaves the gate open again.
    rt::CancelToken release2;
    auto running2 = rt::spawn(ex, [op = held_op(release2, 6)]() -> asio::awaitable<void> { (void)co_await gate::run(op); });
    EXPECT_TRUE(co_await eventually([] { return gate::gate().readers() == 1; }));
    auto gave_up = co_await rt::with_timeout(gate::gate().write(), 20ms);
    EXPECT_FALSE(gave_up.has_value());
    auto op5 = held_op(done, 2);
    auto again = co_await gate::run(op5);
    EXPECT_TRUE(again.ok() && *again == 2);
    release2.cancel();
    co_await running2.join();
  }());
}

TEST(OutputGate, AbandonedCallerWorkFinishesBeforeTheSessionBegins) {
  rt::Runtime runtime(small());
  runtime.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::CancelToken release;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto op = [release, finished]() -> asio::awaitable<Result<int>> {
      co_await release.cancelled();
      finished->store(true);
      co_return 1;
    };
    auto caller = rt::spawn(ex, [op]() -> asio::awaitable<void> { (void)co_await gate::run(op); });
    EXPECT_TRUE(co_await eventually([] { return gate::gate().readers() == 1; }));
    caller.abort();
    co_await caller.join();
    // The caller is gone; its operation still holds the slot and the read side.
    EXPECT_EQ(gate::slots().available(), gate::kSlots - 1);
    auto saw_finished = std::make_shared<std::atomic<int>>(-1);
    auto login = rt::spawn(ex, [finished, saw_finished]() -> asio::awaitable<void> {
      rt::WriteGuard w = co_await gate::gate().write();
      saw_finished->store(finished->load() ? 1 : 0);
    });
    EXPECT_TRUE(co_await eventually([] { return gate::gate().writer_waiting(); }));
    EXPECT_EQ(saw_finished->load(), -1);
    release.cancel();
    co_await login.join();
    EXPECT_EQ(saw_finished->load(), 1);
    EXPECT_EQ(gate::slots().available(), gate::kSlots);
  }());
}

TEST(OutputGate, FaultOrAbortEndsAsStoppedAndFreesEverything) {
  rt::Runtime runtime(small());
  runtime.block_on([]() -> asio::awaitable<void> {
    auto thrower = []() -> asio::awaitable<Result<int>> {
      co_await rt::sleep(0ms);
      throw std::runtime_error("boom");
    };
    auto r = co_await gate::run(thrower);
    EXPECT_EQ(err(r), "MCP operation stopped unexpectedly");
    EXPECT_EQ(gate::slots().available(), gate::kSlots);
    EXPECT_EQ(gate::gate().readers(), 0u);
    EXPECT_TRUE(gate::gate().try_write().has_value());

    // The operation's own error comes back unchanged.
    auto failing = []() -> asio::awaitable<Result<int>> { co_return reda_vovu_zira::fail("call 'x': boom"); };
    auto e = co_await gate::run(failing);
    EXPECT_EQ(err(e), "call 'x': boom");
  }());
}

}  // namespace output_gate_test
