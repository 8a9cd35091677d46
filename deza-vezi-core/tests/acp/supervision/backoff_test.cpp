// Crash counting and the restart back-off, with an injected clock and random
// source: the quick-crash window, the due windows of counts 1 to 4, the end
// of restarts at 5, the fallback to the generation counter, and the notices.
#include <gtest/gtest.h>

#include "acp/supervision/backoff.hpp"
#include "acp/supervision/generation.hpp"

namespace backoff_test {

namespace sup = reda_vovu_zira::acp::supervision;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sup::Recovery recovery(std::uint32_t failures, Clock::time_point started) {
  reda_vovu_zira::acp::types::AcpAgentConfig c;
  c.id = "a";
  return sup::Recovery(c, "deza-vezi", started, failures);
}

TEST(AcpBackoff, QuickCrashWindow) {
  const auto t0 = Clock::time_point(1000s);
  EXPECT_EQ(recovery(0, t0).crashed(t0 + 119900ms).failures.load(), 1u);
  EXPECT_EQ(recovery(3, t0).crashed(t0 + 119900ms).failures.load(), 4u);
  EXPECT_EQ(recovery(3, t0).crashed(t0 + 120s).failures.load(), 1u);
  EXPECT_EQ(recovery(3, t0).crashed(t0 + 500s).failures.load(), 1u);
  auto counted = recovery(2, t0).crashed(t0 + 1s);
  EXPECT_EQ(counted.started, t0);
  EXPECT_EQ(counted.service, "deza-vezi");
  EXPECT_EQ(counted.config.id, "a");
}

TEST(AcpBackoff, DueWindowsAndLimit) {
  const auto now = Clock::time_point(5000s);
  struct Window {
    std::uint32_t n;
    std::chrono::milliseconds low, high;
  };
  const Window windows[] = {{1, 2000ms, 2500ms}, {2, 4000ms, 5000ms}, {3, 8000ms, 10000ms}, {4, 16000ms, 20000ms}};
  for (const auto& w : windows) {
    for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345}, UINT64_MAX}) {
      auto retry = sup::after_failure(recovery(w.n, now), now, [r] { return std::optional<std::uint64_t>(r); });
      ASSERT_TRUE(retry) << w.n;
      EXPECT_GE(retry->due - now, w.low) << w.n << " " << r;
      EXPECT_LE(retry->due - now, w.high) << w.n << " " << r;
      EXPECT_EQ(retry->recovery.failures.load(), w.n);
    }
    // The jitter's upper end is reached: r = delay / 4 gives the high end.
    const std::uint64_t top = static_cast<std::uint64_t>(w.low.count()) / 4;
    auto highest = sup::after_failure(recovery(w.n, now), now, [top] { return std::optional<std::uint64_t>(top); });
    EXPECT_EQ(highest->due - now, w.high);
  }
  for (std::uint32_t n : {5u, 6u, 100u})
    EXPECT_FALSE(sup::after_failure(recovery(n, now), now, [] { return std::optional<std::uint64_t>(0); })) << n;
  // The caps hold for any count.
  EXPECT_EQ(sup::backoff_wait(40, UINT64_MAX), 60000ms);
  EXPECT_EQ(sup::backoff_wait(0, 0), 2000ms);
}

TEST(AcpBackoff, FailingRandomSourceFallsBackToTheCounter) {
  const auto now = Clock::time_point(10s);
  const auto counter = sup::GENERATION.load();
  auto retry = sup::after_failure(recovery(2, now), now, [] { return std::optional<std::uint64_t>(); });
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->due - now, std::chrono::milliseconds(4000 + counter % 1001));
  // The system source works here and stays inside the window.
  auto real = sup::after_failure(recovery(1, now), now);
  ASSERT_TRUE(real);
  EXPECT_GE(real->due - now, 2000ms);
  EXPECT_LE(real->due - now, 2500ms);
}

TEST(AcpBackoff, NoticesAndFiveQuickFailures) {
  const auto now = Clock::time_point(0s);
  auto retry = sup::after_failure(recovery(3, now), now, [] { return std::optional<std::uint64_t>(0); });
  EXPECT_EQ(sup::failure_notice("boom [ACP generation 7]", retry),
            "boom [ACP generation 7]; restart scheduled after failure 3/5");
  EXPECT_EQ(sup::failure_notice("boom", std::nullopt),
            "boom; automatic restart stopped; correct the configuration or disable/enable the agent");

  // Five generations that each die within 120 s of their start, the count
  // carried from restart to restart: restarts after 1 to 4, none after 5.
  auto t = Clock::time_point(100s);
  sup::Recovery r = recovery(0, t);
  int restarts = 0;
  for (int gen = 1; gen <= 5; ++gen) {
    auto counted = r.crashed(t + 30s);
    auto next = sup::after_failure(counted, t + 30s, [] { return std::optional<std::uint64_t>(7); });
    if (!next) {
      EXPECT_EQ(gen, 5);
      break;
    }
    ++restarts;
    // The restarted generation starts afresh but carries the count.
    t = next->due;
    r = recovery(next->recovery.failures.load(), t);
  }
  EXPECT_EQ(restarts, 4);
}

}  // namespace backoff_test
