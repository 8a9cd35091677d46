// The configuration watch's decisions, look by look: a change is acted on
// only once it has held still, a file that keeps changing is noted again at
// every look, and a file back as it was acted on is no change.
#include "run/config_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config_watch_test {

namespace {

using deza_vezi::run::ConfigWatch;
using deza_vezi::run::FileShape;
using deza_vezi::run::FileTime;
using Look = ConfigWatch::Look;
using namespace std::chrono_literals;

constexpr auto kStill = 200ms;

std::optional<FileShape> file(std::int64_t seconds, std::uint64_t size) { return FileShape{FileTime{seconds, 0}, size}; }

struct Step {
  std::chrono::milliseconds at;
  std::optional<FileShape> shape;
  Look expected;
};

TEST(ConfigWatch, ActsOnAChangeOnlyOnceItHeldStill) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const auto acted = file(100, 10);
  const std::vector<Case> cases = {
      {"unchanged", {{0ms, acted, Look::same}, {2000ms, acted, Look::same}}},
      {"held still",
       {{0ms, file(101, 10), Look::changing}, {199ms, file(101, 10), Look::changing}, {200ms, file(101, 10), Look::due}}},
      {"a new size at the same time", {{0ms, file(100, 0), Look::changing}, {250ms, file(100, 0), Look::due}}},
      {"removed", {{0ms, std::nullopt, Look::changing}, {200ms, std::nullopt, Look::due}}},
      {"still being written: each new shape starts the wait again",
       {{0ms, file(101, 0), Look::changing},
        {200ms, file(101, 5), Look::changing},
        {400ms, file(102, 9), Look::changing},
        {599ms, file(102, 9), Look::changing},
        {600ms, file(102, 9), Look::due}}},
      {"back as it was acted on", {{0ms, file(101, 10), Look::changing}, {300ms, acted, Look::same}, {600ms, acted, Look::same}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigWatch watch;
    watch.acted_on(acted);
    const auto start = ConfigWatch::Clock::time_point{} + 1h;
    for (const auto& step : c.steps) EXPECT_EQ(watch.look(step.shape, start + step.at, kStill), step.expected) << step.at.count();
  }
}

TEST(ConfigWatch, TellsWhenToLookAgainAndForgetsWhatItActedOn) {
  ConfigWatch watch;
  watch.acted_on(std::nullopt);  // no file yet
  const auto t0 = ConfigWatch::Clock::time_point{} + 1h;
  EXPECT_EQ(watch.look(std::nullopt, t0, kStill), Look::same);
  EXPECT_FALSE(watch.recheck_at(kStill));

  EXPECT_EQ(watch.look(file(5, 1), t0, kStill), Look::changing);
  EXPECT_EQ(watch.recheck_at(kStill), t0 + kStill);
  EXPECT_EQ(watch.look(file(5, 1), t0 + kStill, kStill), Look::due);
  // Taken as a reconciliation starts: a later edit is a change of its own.
  watch.acted_on(file(5, 1));
  EXPECT_FALSE(watch.recheck_at(kStill));
  EXPECT_EQ(watch.look(file(5, 1), t0 + 1s, kStill), Look::same);
  EXPECT_EQ(watch.look(file(6, 1), t0 + 2s, kStill), Look::changing);
}

}  // namespace

}  // namespace config_watch_test
