// One-shot: one value, and each side learns when the other is gone.
#include "rt_test.hpp"

namespace oneshot_test {

namespace {

using namespace rt_test;

// The first send succeeds and the second returns false. The receiver gets "done" once, then
// nullopt, and reports closed.
TEST(RtOneShot, DeliversOneValue) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::oneshot<std::string>();
  auto waiter = runtime.spawn([r = std::move(rx)]() mutable -> asio::awaitable<void> {
    EXPECT_EQ(co_await r.recv(), std::optional<std::string>("done"));
    EXPECT_EQ(co_await r.recv(), std::nullopt);  // taken already
    EXPECT_TRUE(r.closed());
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  runtime.block_on(join_all({waiter}));
}

// Destroying the only sender while the receiver waits must wake it with nullopt.
TEST(RtOneShot, DroppedSenderWakesTheReceiverEmptyHanded) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::oneshot<int>();
  auto waiter = runtime.spawn([r = std::move(rx)]() mutable -> asio::awaitable<void> {
    EXPECT_EQ(co_await r.recv(), std::nullopt);
  });
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(tx); }
  runtime.block_on(join_all({waiter}));
}

// No runtime is needed here: dropping the receiver alone makes is_closed() true and send() false.
TEST(RtOneShot, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// A recv that times out before any value arrives must not close the one-shot. The value sent
// afterwards still reaches the next recv().
TEST(RtOneShot, ACancelledReceiveLeavesTheValue) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_FALSE(runtime.block_on(rt::with_timeout(rx.recv(), 3ms)));
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(runtime.block_on(rx.recv()), std::optional<int>(9));
}

}  // namespace

}  // namespace oneshot_test
