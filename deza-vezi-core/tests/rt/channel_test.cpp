// MPSC channels: closing, draining, back-pressure, and no message lost or
// duplicated when sends and receives race their timeouts.
#include "rt_test.hpp"

#include <random>

namespace channel_test {

namespace {

using namespace rt_test;

// The three ways the parametrized close test shuts a channel: the receiver calls close(), one
// sender handle calls close(), or every sender handle is destroyed.
enum class CloseBy { receiver_close, sender_close, senders_dropped };

class RtChannelClose : public ::testing::TestWithParam<CloseBy> {};

// Two messages are queued before the channel closes. Whichever way it closes, the receiver reports
// closed, still yields the queued messages in send order, and then yields nullopt.
TEST_P(RtChannelClose, QueuedMessagesDrainThenRecvYieldsNothing) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::Channel<int>::bounded(4);
  // The sender sits in an optional so the senders_dropped case can destroy it with reset(). The
  // other cases keep it alive to check that sending now fails.
  std::optional<rt::ChannelSender<int>> sender(std::move(tx));
  EXPECT_EQ(sender->try_send(1), rt::TrySend::sent);
  EXPECT_EQ(sender->try_send(2), rt::TrySend::sent);
  // Copying a sender makes a second handle on the same channel. In sender_close, closing through
  // this copy must also close the channel for `sender`. In senders_dropped, both handles are
  // destroyed before is_closed() is checked.
  auto spare = *sender;  // a second sender handle
  switch (GetParam()) {
    case CloseBy::receiver_close: rx.close(); break;
    case CloseBy::sender_close: spare.close(); break;
    case CloseBy::senders_dropped:
      sender.reset();
      { auto gone = std::move(spare); }
      break;
  }
  EXPECT_TRUE(rx.is_closed());
  // `sender` is still engaged only in the receiver_close and sender_close cases. There, try_send
  // must report closed and send() must resolve to false.
  if (sender) {
    EXPECT_EQ(sender->try_send(3), rt::TrySend::closed);
    EXPECT_FALSE(runtime.block_on(sender->send(3)));
  }
  EXPECT_EQ(runtime.block_on(rx.recv()), std::optional<int>(1));
  EXPECT_EQ(runtime.block_on(rx.recv()), std::optional<int>(2));
  // A second nullopt shows that a drained, closed channel keeps answering recv() at once instead
  // of waiting.
  EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Ways, RtChannelClose,
                         ::testing::Values(CloseBy::receiver_close, CloseBy::sender_close, CloseBy::senders_dropped));

// The receiver is meant to be already waiting inside recv() when 5 arrives and the only sender is
// destroyed. It must get 5, and then wake with nullopt instead of waiting forever.
TEST(RtChannel, AWaitingReceiverWakesWhenTheLastSenderGoes) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::Channel<int>::unbounded();
  auto waiter = runtime.spawn([r = std::move(rx)]() mutable -> asio::awaitable<void> {
    EXPECT_EQ(co_await r.recv(), std::optional<int>(5));
    EXPECT_EQ(co_await r.recv(), std::nullopt);
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tx.try_send(5), rt::TrySend::sent);
  { auto gone = std::move(tx); }
  runtime.block_on(join_all({waiter}));
}

// With capacity 1, one message fills the channel, so try_send(2) reports full and the spawned
// send(2) has to wait. Destroying the receiver must wake that waiting send with false and close
// the channel for later sends.
TEST(RtChannel, DroppedReceiverFailsSendersIncludingWaitingOnes) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::Channel<int>::bounded(1);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::full);
  auto result = std::make_shared<std::optional<bool>>();
  auto blocked = runtime.spawn([tx, result]() -> asio::awaitable<void> { *result = co_await tx.send(2); });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(result->has_value());  // waiting for room
  { auto gone = std::move(rx); }
  runtime.block_on(join_all({blocked}));
  EXPECT_EQ(*result, std::optional<bool>(false));
  EXPECT_EQ(tx.try_send(3), rt::TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
}

// With capacity 2, the producer of 20 values can only queue two ahead. The size is still 2 after a
// 2ms sleep, which shows send() is waiting for room.
TEST(RtChannel, BoundedSendWaitsForRoomAndKeepsOrder) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::Channel<int>::bounded(2);
  auto producer = runtime.spawn([tx]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(co_await tx.send(i));
  });
  ASSERT_TRUE(poll_until([&] { return rx.size() == 2; }));
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rx.size(), 2u);  // the producer is held back at capacity
  // The receiver is passed by reference: rx is a local of the test and outlives this block_on.
  auto got = runtime.block_on([](rt::ChannelReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (int i = 0; i < 20; ++i) v.push_back(*co_await r.recv());
    co_return v;
  }(rx));
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  runtime.block_on(join_all({producer}));
}

// In a full channel of capacity 1, send(2) times out after 3ms and with_timeout yields an empty
// result. Afterwards 2 must not appear, and the slot must be usable again: once 1 is taken,
// try_send(3) fits.
TEST(RtChannel, CancelledSendQueuesNothingAndFreesItsSlot) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::Channel<int>::bounded(1);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::sent);
  EXPECT_FALSE(runtime.block_on(rt::with_timeout(tx.send(2), 3ms)));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(tx.try_send(3), rt::TrySend::sent);  // the slot is free again
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // 2 was never queued
}

TEST(RtChannel, ReceiveWithTimeoutNeverLosesAMessage) {
  // The producer's sends land while the consumer's short timeouts fire; every
  // message must arrive once, in order.
  rt::Runtime runtime(small(4));
  auto [sender, rx] = rt::Channel<int>::unbounded();
  constexpr int n = 400;
  auto producer = runtime.spawn([tx = std::move(sender)]() -> asio::awaitable<void> {
    // The fixed seed makes the pauses repeatable. About one send in three first sleeps for 0 to
    // 149 microseconds.
    std::mt19937 r(3);
    for (int i = 0; i < n; ++i) {
      if (r() % 3 == 0) co_await rt::sleep(std::chrono::microseconds(r() % 150));
      if (i % 50 == 0) {  // let the consumer catch up and wait: some receives surely time out
        while (tx.size() != 0) co_await rt::sleep(100us);
        co_await rt::sleep(2ms);
      }
      EXPECT_EQ(tx.try_send(i), rt::TrySend::sent);
    }
  });
  auto stats = runtime.block_on([](rt::ChannelReceiver<int>& r) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> got;
    int timeouts = 0;
    for (;;) {
      // An empty outer optional means the 50-microsecond timeout fired. Otherwise the inner
      // optional holds a message, or nullopt once the channel is closed and drained. A timed-out
      // recv that had already taken a message would show up as a gap in `got`.
      auto m = co_await rt::with_timeout(r.recv(), std::chrono::microseconds(50));
      if (!m) {
        ++timeouts;
        continue;
      }
      if (!*m) break;  // closed and drained
      got.push_back(**m);
    }
    co_return std::pair{got, timeouts};
  }(rx));
  std::vector<int> want(n);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(stats.first, want);
  EXPECT_GT(stats.second, 0);  // the race was exercised
  runtime.block_on(join_all({producer}));
}

TEST(RtChannel, SendWithTimeoutReportsExactlyWhatWasQueued) {
  // A send that times out must not have queued its message: the producer
  // retries on timeout, and the consumer must see each value exactly once.
  rt::Runtime runtime(small(4));
  auto [sender, rx] = rt::Channel<int>::bounded(1);
  constexpr int n = 300;
  auto retries = std::make_shared<std::atomic<int>>(0);
  auto producer = runtime.spawn([tx = std::move(sender), retries]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      for (;;) {
        // An empty result means the 60-microsecond timeout fired, and the loop retries the same i.
        // If a timed-out send had still queued its message, the consumer would see that value
        // twice and `got` would differ from 0..299.
        auto sent = co_await rt::with_timeout(tx.send(i), std::chrono::microseconds(60));
        if (sent) {
          EXPECT_TRUE(*sent);
          break;
        }
        retries->fetch_add(1);
      }
    }
  });
  auto got = runtime.block_on([](rt::ChannelReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    // The fixed seed makes the consumer's pauses repeatable. About half the receives are followed
    // by a sleep of up to 119 microseconds, which keeps the single slot full.
    std::mt19937 rng(5);
    while (auto m = co_await r.recv()) {
      v.push_back(*m);
      if (rng() % 2) co_await rt::sleep(std::chrono::microseconds(rng() % 120));
      if (*m % 50 == 0) co_await rt::sleep(2ms);  // some sends surely time out
    }
    co_return v;
  }(rx));
  std::vector<int> want(n);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_GT(retries->load(), 0);
  runtime.block_on(join_all({producer}));
}

TEST(RtChannel, ManyProducersAcrossThreads) {
  rt::Runtime runtime(small(4));
  auto [tx, rx] = rt::Channel<std::pair<int, int>>::bounded(8);
  std::vector<rt::Task> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(runtime.spawn([tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }));
  }
  { auto gone = std::move(tx); }
  // Four producers each send 250 tagged pairs through a channel of capacity 8, so their messages
  // interleave unpredictably. expect[p] is the next index due from producer p, so only each
  // producer's own order is checked. Ending at 250 for all four shows every message arrived
  // exactly once.
  auto next = runtime.block_on([](rt::ChannelReceiver<std::pair<int, int>>& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> expect(4, 0);
    while (auto m = co_await r.recv()) {
      EXPECT_EQ(m->second, expect[m->first]) << "producer " << m->first << " out of order";
      expect[m->first] = m->second + 1;
    }
    co_return expect;
  }(rx));
  EXPECT_EQ(next, (std::vector<int>{250, 250, 250, 250}));
  runtime.block_on(join_all(producers));
}

}  // namespace

}  // namespace channel_test
