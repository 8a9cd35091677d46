// The outbound queue: its three bounds, failure, the waiting send and the
// writer's side, with a real runtime.
#include "ws/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "ws/ws_test_support.hpp"

namespace outbox_test {

namespace {

using namespace ws_test;
namespace outbox = reda_vovu_zira::ws::outbox;
using outbox::Message;
using outbox::Sent;

constexpr std::size_t MiB = std::size_t{1} << 20;

Message text(std::size_t bytes) { return Message::text(std::string(bytes, 'x')); }

TEST(Outbox, FrameLimitIsEightMebibytesOfTextInclusive) {
  rt::Runtime runtime(small_runtime());
  {
    auto [tx, rx] = outbox::make(runtime.executor());
    EXPECT_EQ(tx.send(text(8 * MiB)), Sent::queued);
    EXPECT_FALSE(tx.failed());
    EXPECT_EQ(tx.queued_bytes(), 8 * MiB);
  }
  {
    auto [tx, rx] = outbox::make(runtime.executor());
    EXPECT_EQ(tx.send(text(8 * MiB + 1)), Sent::refused);
    EXPECT_TRUE(tx.failed());
    EXPECT_EQ(tx.queued_frames(), 0u);
    EXPECT_EQ(tx.queued_bytes(), 0u);
  }
}

TEST(Outbox, RefusesInsteadOfWaitingAndFailsTheOutbox) {
  rt::Runtime runtime(small_runtime());
  struct Case {
    const char* name;
    std::function<void(const outbox::Sender&)> fill;  // leaves the outbox without room for one more byte
  };
  const Case cases[] = {
      {"64 frames waiting",
       [](const outbox::Sender& tx) {
         for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.send(text(10)), Sent::queued) << i;
       }},
      {"16 MiB waiting",
       [](const outbox::Sender& tx) {
         ASSERT_EQ(tx.send(text(8 * MiB)), Sent::queued);
         ASSERT_EQ(tx.send(text(8 * MiB)), Sent::queued);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = outbox::make(runtime.executor());
    c.fill(tx);
    EXPECT_FALSE(tx.failed());
    EXPECT_EQ(tx.send(text(1)), Sent::refused);
    EXPECT_TRUE(tx.failed());
    // Once failed, every offer is refused, however small, and stays so.
    EXPECT_EQ(tx.send(Message::text("")), Sent::refused);
    EXPECT_TRUE(tx.failed());
  }
}

TEST(Outbox, EmptyFrameTakesOneByteOfTheBudget) {
  rt::Runtime runtime(small_runtime());
  auto [tx, rx] = outbox::make(runtime.executor());
  EXPECT_EQ(tx.send(Message::text("")), Sent::queued);
  EXPECT_EQ(tx.queued_bytes(), 1u);
  EXPECT_EQ(tx.send(text(16 * MiB - 1)), Sent::refused);  // 1 + 16 MiB - 1 would fit; the frame limit does not
  auto [tx2, rx2] = outbox::make(runtime.executor());
  ASSERT_EQ(tx2.send(text(8 * MiB)), Sent::queued);
  ASSERT_EQ(tx2.send(text(8 * MiB - 1)), Sent::queued);
  EXPECT_EQ(tx2.send(Message::text("")), Sent::queued);  // the last byte of the budget
  EXPECT_EQ(tx2.send(Message::text("")), Sent::refused);
}

TEST(Outbox, TakenFrameLeavesTheBudgetBeforeItIsWritten) {
  rt::Runtime runtime(small_runtime());
  auto [tx, rx] = outbox::make(runtime.executor());
  ASSERT_EQ(tx.send(text(8 * MiB)), Sent::queued);
  ASSERT_EQ(tx.send(text(8 * MiB)), Sent::queued);
  auto first = runtime.block_on(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 8 * MiB);
  // The writer holds the frame (as if writing it); the budget has room again.
  EXPECT_EQ(tx.queued_bytes(), 8 * MiB);
  EXPECT_EQ(tx.send(text(8 * MiB)), Sent::queued);
  EXPECT_FALSE(tx.failed());
}

TEST(Outbox, FramesLeaveInOrderAndFailureEndsTheWriterAtOnce) {
  rt::Runtime runtime(small_runtime());
  auto [tx, rx] = outbox::make(runtime.executor());
  ASSERT_EQ(tx.send(Message::text("a")), Sent::queued);
  ASSERT_EQ(tx.send(Message::text("b")), Sent::queued);
  EXPECT_EQ(runtime.block_on(rx.recv())->data, "a");
  EXPECT_EQ(runtime.block_on(rx.recv())->data, "b");

  // A writer waiting for the next frame is woken by the failure and ends,
  // and frames still queued are not written.
  auto waiting = std::async(std::launch::async, [&, r = &rx] { return runtime.block_on(r->recv()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  tx.fail();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_EQ(tx.send(Message::text("c")), Sent::refused);
  EXPECT_FALSE(runtime.block_on(rx.recv()).has_value());
}

TEST(Outbox, FailureWithFramesQueuedDropsThem) {
  rt::Runtime runtime(small_runtime());
  auto [tx, rx] = outbox::make(runtime.executor());
  ASSERT_EQ(tx.send(Message::text("queued")), Sent::queued);
  ASSERT_EQ(tx.send(text(9 * MiB)), Sent::refused);
  EXPECT_TRUE(rx.failed());
  EXPECT_FALSE(runtime.block_on(rx.recv()).has_value());
}

TEST(Outbox, OfferAfterTheWriterEndedIsRefusedAndFails) {
  rt::Runtime runtime(small_runtime());
  auto made = outbox::make(runtime.executor());
  auto tx = made.first;
  { auto rx = std::move(made.second); }
  EXPECT_EQ(tx.send(Message::text("late")), Sent::refused);
  EXPECT_TRUE(tx.failed());
}

TEST(Outbox, WaitingSendWaitsForRoomAndGivesUpAfterItsLimit) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 2;
  limits.wait = 300ms;
  {
    // Room comes: the waiting send succeeds.
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    ASSERT_EQ(tx.send(Message::text("1")), Sent::queued);
    ASSERT_EQ(tx.send(Message::text("2")), Sent::queued);
    auto waiting = std::async(std::launch::async, [&, s = tx] { return runtime.block_on(s.send_wait(Message::text("3"))); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(runtime.block_on(rx.recv())->data, "1");
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::queued);
    EXPECT_FALSE(tx.failed());
    EXPECT_EQ(runtime.block_on(rx.recv())->data, "2");
    EXPECT_EQ(runtime.block_on(rx.recv())->data, "3");
  }
  {
    // No room within the limit: refused, and the outbox failed.
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    ASSERT_EQ(tx.send(Message::text("1")), Sent::queued);
    ASSERT_EQ(tx.send(Message::text("2")), Sent::queued);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.block_on(tx.send_wait(Message::text("3"))), Sent::refused);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_TRUE(tx.failed());
  }
  {
    // The byte budget is waited for the same way.
    outbox::Limits small = limits;
    small.budget_bytes = 10;
    small.max_frame_bytes = 10;
    auto [tx, rx] = outbox::make(runtime.executor(), small);
    ASSERT_EQ(tx.send(text(8)), Sent::queued);
    auto waiting = std::async(std::launch::async, [&, s = tx] { return runtime.block_on(s.send_wait(text(5))); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(runtime.block_on(rx.recv())->size(), 8u);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::queued);
    // Over the frame limit: refused at once and failed, without waiting.
    EXPECT_EQ(runtime.block_on(tx.send_wait(text(11))), Sent::refused);
    EXPECT_TRUE(tx.failed());
    EXPECT_EQ(runtime.block_on(tx.send_wait(text(1))), Sent::refused);
  }
}

TEST(Outbox, BlockingSendFromAPlainThread) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 1;
  limits.wait = 2s;
  auto [tx, rx] = outbox::make(runtime.executor(), limits);
  ASSERT_EQ(tx.send(Message::text("first")), Sent::queued);
  std::thread producer_thread;
  std::promise<Sent> result;
  producer_thread = std::thread([&, s = tx] { result.set_value(s.blocking_send(Message::text("second"))); });
  auto fut = result.get_future();
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(runtime.block_on(rx.recv())->data, "first");
  EXPECT_EQ(fut.wait_for(2s), std::future_status::ready);
  producer_thread.join();
  EXPECT_EQ(fut.get(), Sent::queued);
  EXPECT_EQ(rx.try_recv()->data, "second");
  EXPECT_FALSE(rx.try_recv().has_value());
  // With room, it queues at once; over the frame limit it fails the outbox.
  EXPECT_EQ(tx.blocking_send(Message::text("third")), Sent::queued);
  EXPECT_EQ(rx.try_recv()->data, "third");
  limits.max_frame_bytes = 4;
  auto [small_tx, small_rx] = outbox::make(runtime.executor(), limits);
  EXPECT_EQ(small_tx.blocking_send(Message::text("12345")), Sent::refused);
  EXPECT_TRUE(small_tx.failed());
}

// A producer blocked on a full queue sleeps until the writer has taken it
// down to half, then refills it; failure or the writer's end release it at
// once, and it gives up (failing the outbox) after the wait limit.
TEST(Outbox, BlockedProducerWakesAtHalfAndOnFailureOrTheWritersEnd) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 4;
  limits.wait = 20s;
  auto blocked_send = [](const outbox::Sender& s, std::string text) {
    return std::async(std::launch::async, [s, text = std::move(text)] { return s.blocking_send(Message::text(text)); });
  };
  auto fill = [](const outbox::Sender& s) {
    for (const char* t : {"1", "2", "3", "4"}) ASSERT_EQ(s.send(Message::text(t)), Sent::queued);
  };
  {
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    fill(tx);
    auto waiting = blocked_send(tx, "5");
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(rx.try_recv()->data, "1");
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "three of four frames still wait";
    EXPECT_EQ(runtime.block_on(rx.recv())->data, "2");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::queued);
    for (const char* t : {"3", "4", "5"}) EXPECT_EQ(rx.try_recv()->data, t);
    EXPECT_FALSE(tx.failed());
  }
  {
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    fill(tx);
    auto waiting = blocked_send(tx, "5");
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    tx.fail();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "failure releases the producer, not the wait limit";
    EXPECT_EQ(waiting.get(), Sent::refused);
  }
  {
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    fill(tx);
    auto waiting = blocked_send(tx, "5");
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    { auto gone = std::move(rx); }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the writer's end releases the producer";
    EXPECT_EQ(waiting.get(), Sent::refused);
    EXPECT_TRUE(tx.failed());
  }
  {
    outbox::Limits short_wait = limits;
    short_wait.wait = 300ms;
    auto [tx, rx] = outbox::make(runtime.executor(), short_wait);
    fill(tx);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.blocking_send(Message::text("5")), Sent::refused);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_TRUE(tx.failed());
  }
}

// A producer that may block stops at three quarters of the frames and of the
// bytes: the offers that cannot wait (a heartbeat) still find room instead of
// failing the outbox under a long stream.
TEST(Outbox, BlockingProducerLeavesRoomForOffersThatCannotWait) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 8;
  limits.wait = 20s;
  {
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    std::thread producer([s = tx] {
      for (int i = 0; i < 20; ++i) (void)s.blocking_send(Message::text("s" + std::to_string(i)));
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (tx.queued_frames() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tx.queued_frames(), 6u);
    EXPECT_EQ(tx.send(Message::text("ping1")), Sent::queued);
    EXPECT_EQ(tx.send(Message::text("ping2")), Sent::queued);
    EXPECT_FALSE(tx.failed());
    std::vector<std::string> got;
    while (got.size() < 22) got.push_back(runtime.block_on(rx.recv())->data);
    producer.join();
    std::vector<std::string> streamed;
    for (const auto& g : got)
      if (g[0] == 's') streamed.push_back(g);
    ASSERT_EQ(streamed.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(streamed[static_cast<std::size_t>(i)], "s" + std::to_string(i));
    EXPECT_FALSE(tx.failed());
  }
  {
    // Bytes: 100 in all; a 60-byte frame waits while 60 are queued, a
    // 30-byte offer still fits; on an empty queue a frame of the whole budget passes.
    outbox::Limits bytes = limits;
    bytes.budget_bytes = 100;
    bytes.max_frame_bytes = 100;
    auto [tx, rx] = outbox::make(runtime.executor(), bytes);
    EXPECT_EQ(tx.blocking_send(text(60)), Sent::queued);
    auto waiting = std::async(std::launch::async, [s = tx] { return s.blocking_send(text(60)); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(tx.send(text(30)), Sent::queued);
    EXPECT_EQ(rx.try_recv()->size(), 60u);
    EXPECT_EQ(rx.try_recv()->size(), 30u);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::queued);
    EXPECT_EQ(rx.try_recv()->size(), 60u);
    EXPECT_EQ(tx.blocking_send(text(100)), Sent::queued);
    EXPECT_FALSE(tx.failed());
  }
}

// The writer takes every waiting message in one take, up to a byte cap that
// the message reaching it still belongs to; their bytes leave the budget at once.
TEST(Outbox, TakeMovesTheWaitingRunUpToItsByteCap) {
  rt::Runtime runtime(small_runtime());
  struct Case {
    std::size_t max_bytes;
    std::vector<std::size_t> taken;  // sizes, in order
  };
  const Case cases[] = {
      {1, {10}},                      // at least one
      {10, {10}},                     // the first reaches the cap
      {11, {10, 20}},                 // the second reaches it and is taken
      {30, {10, 20}},
      {1 << 20, {10, 20, 30, 0}},     // everything waiting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    auto [tx, rx] = outbox::make(runtime.executor());
    for (std::size_t n : {10, 20, 30, 0}) ASSERT_EQ(tx.send(text(n)), Sent::queued);
    std::vector<Message> run;
    ASSERT_TRUE(rx.try_take(run, c.max_bytes));
    std::vector<std::size_t> sizes;
    std::size_t held = 0;
    for (const auto& m : run) {
      sizes.push_back(m.size());
      held += std::max<std::size_t>(m.size(), 1);
    }
    EXPECT_EQ(sizes, c.taken);
    EXPECT_EQ(tx.queued_frames(), 4 - run.size());
    EXPECT_EQ(tx.queued_bytes(), 61 - held);
  }
  auto [tx, rx] = outbox::make(runtime.executor());
  std::vector<Message> run;
  EXPECT_FALSE(rx.try_take(run, 100)) << "nothing waiting";
  ASSERT_EQ(tx.send(Message::text("a")), Sent::queued);
  tx.fail();
  EXPECT_FALSE(rx.try_take(run, 100)) << "failed: queued messages are not written";
  EXPECT_FALSE(runtime.block_on(rx.take(run, 100)));
  EXPECT_TRUE(run.empty());
}

// A producer's run longer than the room it may fill goes in part by part: the
// writer is woken for the first part before the producer sleeps, and every
// message arrives once, in order, with no wait limit reached.
TEST(Outbox, BlockingRunLongerThanTheQueueArrivesWholeAndInOrder) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 4;
  limits.wait = 20s;
  auto [tx, rx] = outbox::make(runtime.executor(), limits);
  constexpr int kRuns = 20;
  constexpr int kPerRun = 7;
  std::thread producer([s = tx] {
    std::vector<Message> run;
    for (int r = 0; r < kRuns; ++r) {
      for (int i = 0; i < kPerRun; ++i) run.push_back(Message::text(std::to_string(r * kPerRun + i)));
      ASSERT_EQ(s.blocking_send_all(run), Sent::queued);
      ASSERT_TRUE(run.empty());
    }
  });
  std::vector<std::string> got;
  runtime.block_on([](outbox::Receiver& r, std::vector<std::string>& out) -> boost::asio::awaitable<void> {
    std::vector<Message> run;
    while (out.size() < kRuns * kPerRun) {
      run.clear();
      const bool took = co_await r.take(run, 1 << 20);
      if (!took) co_return;
      EXPECT_LE(run.size(), 3u) << "a blocking producer leaves a quarter of the queue free";
      for (auto& m : run) out.push_back(std::move(m.data));
    }
  }(rx, got));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRuns * kPerRun));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(tx.failed());
}

TEST(Outbox, BlockingRunIsRefusedWholeWhenOneMessageCannotGo) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.max_frames = 4;
  limits.max_frame_bytes = 8;
  limits.wait = 20s;
  {
    // A message over the frame limit: nothing of the run is queued.
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    std::vector<Message> run;
    run.push_back(Message::text("ok"));
    run.push_back(text(9));
    EXPECT_EQ(tx.blocking_send_all(run), Sent::refused);
    EXPECT_TRUE(run.empty());
    EXPECT_TRUE(tx.failed());
    EXPECT_EQ(tx.queued_frames(), 0u);
  }
  {
    // Blocked part way: the failure releases the producer, and the run is refused.
    auto [tx, rx] = outbox::make(runtime.executor(), limits);
    auto waiting = std::async(std::launch::async, [s = tx] {
      std::vector<Message> run;
      for (const char* t : {"1", "2", "3", "4", "5"}) run.push_back(Message::text(t));
      return s.blocking_send_all(run);
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (tx.queued_frames() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(tx.queued_frames(), 3u);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    tx.fail();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::refused);
  }
}

// A coroutine waiting for room goes in as soon as the writer makes room for
// it; an offer that cannot wait and finds room meanwhile passes it without
// failing anything.
TEST(Outbox, NonWaitingOfferWithRoomPassesAWaitingSend) {
  rt::Runtime runtime(small_runtime());
  outbox::Limits limits;
  limits.budget_bytes = 10;
  limits.max_frame_bytes = 10;
  limits.wait = 20s;
  auto [tx, rx] = outbox::make(runtime.executor(), limits);
  ASSERT_EQ(tx.send(text(8)), Sent::queued);
  auto waiting = std::async(std::launch::async, [&, s = tx] { return runtime.block_on(s.send_wait(text(5))); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(tx.send(Message::text("")), Sent::queued);
  EXPECT_FALSE(tx.failed());
  std::vector<std::size_t> got;
  std::vector<Message> run;
  while (got.size() < 3) {
    run.clear();
    ASSERT_TRUE(runtime.block_on(rx.take(run, 1 << 20)));
    for (const auto& m : run) got.push_back(m.size());
  }
  EXPECT_EQ(waiting.get(), Sent::queued);
  EXPECT_EQ(got, (std::vector<std::size_t>{8, 0, 5}));
  EXPECT_FALSE(tx.failed());
}

// The writer's next take gives the buffers of the run it wrote back, and a
// producer handing over a run receives as many of them, empty; a large
// buffer is freed instead of kept.
TEST(Outbox, WrittenBuffersGoBackToTheProducer) {
  rt::Runtime runtime(small_runtime());
  auto [tx, rx] = outbox::make(runtime.executor());
  std::vector<Message> run;
  for (std::size_t n : {std::size_t{100}, std::size_t{200}, outbox::kReuseBytes + 1}) run.push_back(text(n));
  ASSERT_EQ(tx.blocking_send_all(run), Sent::queued);
  EXPECT_TRUE(run.empty());
  std::vector<Message> written;
  ASSERT_TRUE(rx.try_take(written, 1 << 20));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_FALSE(rx.try_take(written, 1 << 20)) << "nothing waiting";
  EXPECT_TRUE(written.empty());

  std::vector<std::string> reuse;
  for (int i = 0; i < 3; ++i) run.push_back(Message::text("x"));
  ASSERT_EQ(tx.blocking_send_all(run, &reuse), Sent::queued);
  ASSERT_EQ(reuse.size(), 2u) << "the large buffer was not kept";
  std::vector<std::size_t> capacities;
  for (const auto& b : reuse) {
    EXPECT_TRUE(b.empty());
    capacities.push_back(b.capacity());
  }
  std::sort(capacities.begin(), capacities.end());
  EXPECT_GE(capacities[0], 100u);
  EXPECT_GE(capacities[1], 200u);
  // Nothing more to give: the next run gets none.
  run.push_back(Message::text("y"));
  ASSERT_EQ(tx.blocking_send_all(run, &reuse), Sent::queued);
  EXPECT_EQ(reuse.size(), 2u);
  ASSERT_TRUE(rx.try_take(written, 1 << 20));
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(written.back().data, "y");
}

TEST(Outbox, ManyProducersNeverExceedTheBounds) {
  rt::Runtime runtime(small_runtime(4));
  outbox::Limits limits;
  limits.max_frames = 64;
  limits.budget_bytes = 64 * 1024;
  auto [tx, rx] = outbox::make(runtime.executor(), limits);
  std::atomic<int> queued{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, s = tx] {
      for (int i = 0; i < 40; ++i)
        if (s.send(text(1000)) == Sent::queued) queued.fetch_add(1);
    });
  for (auto& t : producers) t.join();
  // 160 offers of 1000 bytes: the queue takes at most 64 of them (the budget
  // of 64 KiB may already refuse one while other offers hold their bytes).
  EXPECT_LE(queued.load(), 64);
  EXPECT_GE(queued.load(), 61);
  EXPECT_TRUE(tx.failed());
  EXPECT_EQ(tx.queued_frames(), static_cast<std::size_t>(queued.load()));
  EXPECT_EQ(tx.queued_bytes(), static_cast<std::size_t>(queued.load()) * 1000);
}

// A stream's waiting sends stop a quarter short of the queue's frames and
// bytes: behind a stalled writer, offers that cannot wait (a heartbeat,
// another answer) still find room instead of failing the outbox; once the
// writer takes messages, the stream goes on in its order.
TEST(Outbox, AStreamLeavesRoomForOffersThatCannotWait) {
  rt::Runtime runtime(small_runtime());
  struct Case {
    const char* name;
    outbox::Limits limits;
    std::size_t message_bytes;
    std::size_t streamed;  // what the stream queues before it waits
  };
  outbox::Limits by_frames;
  by_frames.max_frames = 8;
  by_frames.wait = 20s;
  outbox::Limits by_bytes;
  by_bytes.budget_bytes = 100;
  by_bytes.max_frame_bytes = 100;
  by_bytes.wait = 20s;
  // 8 frames less a quarter; 100 bytes less a quarter, room kept for the next 10.
  for (const auto& c : {Case{"frames", by_frames, 1, 6}, Case{"bytes", by_bytes, 10, 7}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = outbox::make(runtime.executor(), c.limits);
    const std::size_t streamed = c.streamed;
    for (std::size_t i = 0; i < streamed; ++i)
      ASSERT_EQ(runtime.block_on(tx.stream_wait(text(c.message_bytes))), Sent::queued) << i;
    auto waiting =
        std::async(std::launch::async, [&, s = tx] { return runtime.block_on(s.stream_wait(text(c.message_bytes))); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(tx.queued_frames(), streamed);
    // The reserved room takes offers that cannot wait.
    EXPECT_EQ(tx.send(Message::text("p")), Sent::queued);
    EXPECT_EQ(tx.send(Message::text("q")), Sent::queued);
    EXPECT_FALSE(tx.failed());
    // The writer drains: the waiting stream message goes in behind the others.
    std::vector<std::string> got;
    std::vector<Message> run;
    while (got.size() < streamed + 3) {
      ASSERT_TRUE(runtime.block_on(rx.take(run, 1 << 20)));
      for (const auto& m : run) got.push_back(m.data);
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), Sent::queued);
    EXPECT_EQ(got[streamed], "p");
    EXPECT_EQ(got[streamed + 1], "q");
    EXPECT_EQ(got.back(), std::string(c.message_bytes, 'x'));
    EXPECT_FALSE(tx.failed());
  }
}

}  // namespace

}  // namespace outbox_test
