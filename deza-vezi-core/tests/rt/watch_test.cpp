// The watch cell: latest value for late subscribers, change notifications,
// and senders counted so receivers learn when the last one is gone.
#include "rt_test.hpp"

namespace watch_test {

namespace {

using namespace rt_test;

TEST(RtWatch, LateSubscriberSeesTheLatestValue) {
  auto [tx, rx] = rt::watch<std::string>("boot");
  tx.send("one");
  tx.send("two");
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), "two");
  EXPECT_FALSE(late.has_changed());  // it starts at the current version
  EXPECT_TRUE(rx.has_changed());     // the first receiver has seen nothing yet
  EXPECT_EQ(rx.borrow_and_update(), "two");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(RtWatch, ChangedWakesEveryWaitingReceiver) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::watch<int>(0);
  auto seen = std::make_shared<std::array<std::atomic<int>, 3>>();
  std::vector<rt::Task> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(runtime.spawn([r = tx.subscribe(), seen, i]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await r.changed());
      (*seen)[i] = r.borrow();
    }));
  }
  std::this_thread::sleep_for(3ms);
  tx.send(42);
  runtime.block_on(join_all(tasks));
  for (auto& s : *seen) EXPECT_EQ(s.load(), 42);
}

TEST(RtWatch, ReceiversLearnWhenTheLastSenderIsGone) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::watch<int>(0);
  std::optional<rt::WatchSender<int>> copy(tx);
  std::optional<rt::WatchSender<int>> original(std::move(tx));
  auto outcome = std::make_shared<std::vector<bool>>();
  auto waiter = runtime.spawn([r = std::move(rx), outcome]() mutable -> asio::awaitable<void> {
    outcome->push_back(co_await r.changed());  // the last send before the senders go
    outcome->push_back(co_await r.changed());  // then: every sender gone
    outcome->push_back(r.closed());
    outcome->push_back(r.borrow() == 7);  // the last value stays readable
  });
  std::this_thread::sleep_for(2ms);
  original.reset();  // one sender left: nothing happens
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(outcome->empty());
  copy->send(7);
  copy.reset();
  runtime.block_on(join_all({waiter}));
  EXPECT_EQ(*outcome, (std::vector<bool>{true, false, true, true}));
}

TEST(RtWatch, ACancelledWaitDoesNotConsumeTheChange) {
  rt::Runtime runtime(small());
  auto [tx, rx] = rt::watch<int>(0);
  auto r = runtime.block_on([](rt::WatchReceiver<int>& rcv) -> asio::awaitable<bool> {
    co_return co_await rt::with_timeout(rcv.changed(), 3ms);
  }(rx));
  EXPECT_FALSE(r);
  tx.send(5);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(runtime.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
}

}  // namespace

}  // namespace watch_test
