// The activity tracker and its deadline wait: idle and hard deadlines, human
// waits that hold the idle deadline off, and publications.
#include "acp/deadlines/activity.hpp"

#include "../acp_test.hpp"

namespace activity_test {

namespace {

using namespace acp_test;
namespace dl = reda_vovu_zira::acp::deadlines;
using Clock = std::chrono::steady_clock;

struct Ended {
  std::string reason;
  Clock::duration after;
};

// Like the turn runner: the prompt starts now, which counts as activity.
asio::awaitable<Ended> wait_expired(std::shared_ptr<dl::Activity> a, Clock::time_point started, Clock::duration idle,
                                    Clock::duration hard, bool touch = true) {
  if (touch) a->touch();
  auto reason = co_await a->expired(started, idle, hard);
  co_return Ended{reason, Clock::now() - started};
}

TEST(AcpActivity, SilentTurnReachesItsIdleDeadline) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  auto end = runtime.block_on(wait_expired(a, Clock::now(), 100ms, 10s));
  EXPECT_EQ(end.reason, "idle timeout");
  EXPECT_GE(end.after, 100ms);
  EXPECT_LT(end.after, 2s);
}

TEST(AcpActivity, ActivityDefersTheIdleDeadlineButNotTheHardOne) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    while (!stop) {
      a->touch();
      std::this_thread::sleep_for(20ms);
    }
  });
  auto end = runtime.block_on(wait_expired(a, Clock::now(), 150ms, 500ms));
  stop = true;
  toucher.join();
  EXPECT_EQ(end.reason, "hard timeout");
  EXPECT_GE(end.after, 500ms);
  EXPECT_LT(end.after, 3s);
}

// Touches only stamp the time: the wait's timer, set from the first stamp,
// must find the later ones when it fires and count the idle period from the
// last.
TEST(AcpActivity, IdleDeadlineCountsFromTheLastActivityNotTheFirst) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  const auto started = Clock::now();
  std::atomic<bool> stop{false};
  std::vector<Clock::duration> touches;  // each taken just before its touch
  std::thread toucher([&] {
    while (!stop && Clock::now() - started < 400ms) {
      touches.push_back(Clock::now() - started);
      a->touch();
      std::this_thread::sleep_for(10ms);
    }
  });
  auto end = runtime.block_on(wait_expired(a, started, 100ms, 10s));
  stop = true;
  toucher.join();
  EXPECT_EQ(end.reason, "idle timeout");
  // The first touch followed by a pause longer than the idle limit (on a
  // busy machine the toucher may stall), else the last one.
  ASSERT_FALSE(touches.empty());
  Clock::duration idle_from = touches.back();
  for (std::size_t i = 0; i + 1 < touches.size(); ++i)
    if (touches[i + 1] - touches[i] > 100ms) {
      idle_from = touches[i];
      break;
    }
  EXPECT_GE(end.after, idle_from + 100ms);
  EXPECT_LT(end.after, 4s);
}

TEST(AcpActivity, HumanWaitHoldsTheIdleDeadlineOffAndItsEndRestartsIt) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  auto human = std::make_shared<dl::HumanWait>(a->human());
  EXPECT_EQ(a->snapshot().human_waits, 1u);
  // Taken before the answer's 300 ms start, so that they lie within the wait.
  const auto started = Clock::now();
  std::thread answer([human] {
    std::this_thread::sleep_for(300ms);
    human->close();
  });
  auto end = runtime.block_on(wait_expired(a, started, 100ms, 5s));
  answer.join();
  EXPECT_EQ(end.reason, "idle timeout");
  // 300 ms of human wait, then a full idle period from the answer.
  EXPECT_GE(end.after, 400ms);
  EXPECT_LT(end.after, 4s);
  EXPECT_EQ(a->snapshot().human_waits, 0u);
}

TEST(AcpActivity, IdleLimitAtOrAboveTheHardOneGivesHardTimeout) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  auto end = runtime.block_on(wait_expired(a, Clock::now(), 200ms, 200ms));
  EXPECT_EQ(end.reason, "hard timeout");
  auto later = runtime.block_on(wait_expired(a, Clock::now(), 1s, 150ms));
  EXPECT_EQ(later.reason, "hard timeout");
}

TEST(AcpActivity, PastIdleDeadlineEndsTheWaitAtOnceAndEveryChangePublishes) {
  rt::Runtime runtime(small_runtime());
  auto a = dl::Activity::create();
  std::this_thread::sleep_for(120ms);
  auto end = runtime.block_on(wait_expired(a, Clock::now(), 100ms, 10s, false));
  EXPECT_EQ(end.reason, "idle timeout");
  EXPECT_LT(end.after, 90ms);

  const auto v0 = a->version();
  const auto before = a->snapshot().last_activity;
  a->touch();
  EXPECT_EQ(a->version(), v0 + 1);
  EXPECT_GT(a->snapshot().last_activity, before);
  {
    auto h = a->human();
    EXPECT_EQ(a->version(), v0 + 2);
  }
  EXPECT_EQ(a->version(), v0 + 3);
  EXPECT_EQ(a->snapshot().human_waits, 0u);
}

}  // namespace

}  // namespace activity_test
