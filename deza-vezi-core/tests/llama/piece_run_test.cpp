// When a reader passing streamed pieces on hands over what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "llama/piece_run.hpp"

namespace piece_run_test {

using reda_vovu_zira::llama::PieceRun;
using namespace std::chrono_literals;

// Each case starts from a fresh PieceRun. When passed_before is set, one piece is held and passed
// first, so the run is past its first handover. Then due_at is asked at t0 plus the case's age.
// For example, "the first run goes at once" has no earlier pass, so its 10 bytes are due even with
// more waiting.
TEST(PieceRunRules, HeldUntilNothingIsWaitingWithinItsBounds) {
  struct Case {
    std::string name;
    bool passed_before;     // a first run has already gone
    std::size_t bytes;      // held now (0: nothing)
    std::chrono::microseconds age;
    bool more_waiting;
    bool due;
  };
  const std::vector<Case> cases = {
      {"nothing held", true, 0, 0us, false, false},
      {"a pause", true, 10, 0us, false, true},
      {"more on its way", true, 10, 0us, true, false},
      {"the first run goes at once", false, 10, 0us, true, true},
      {"just under the age bound", true, 10, PieceRun::kMaxAge - 1us, true, false},
      {"at the age bound", true, 10, PieceRun::kMaxAge, true, true},
      {"just under the size bound", true, PieceRun::kMaxBytes - 1, 0us, true, false},
      {"at the size bound", true, PieceRun::kMaxBytes, 0us, true, true},
  };
  // One fixed start time keeps every age exact. The two age cases sit one microsecond on either
  // side of kMaxAge.
  const auto t0 = PieceRun::Clock::now();
  for (const auto& c : cases) {
    PieceRun run;
    if (c.passed_before) {
      run.held_at(1, t0);
      run.passed();
    }
    EXPECT_TRUE(run.empty()) << c.name;
    if (c.bytes > 0) {
      // Held in two pieces: the run's age counts from the first.
      run.held_at(1, t0);
      // The second piece lands at half the age, yet each outcome follows the full age since t0.
      run.held_at(c.bytes - 1, t0 + c.age / 2);
    }
    EXPECT_EQ(run.due_at(c.more_waiting, t0 + c.age), c.due) << c.name;
  }
}

TEST(PieceRunRules, ANewRunAgesFromItsOwnFirstPiece) {
  PieceRun run;
  const auto t0 = PieceRun::Clock::now();
  run.held_at(3, t0);
  run.passed();
  run.held_at(3, t0 + 1s);
  // The second run's age counts from t0 + 1s, its own first piece, not from the passed run's t0.
  EXPECT_FALSE(run.due_at(true, t0 + 1s + PieceRun::kMaxAge / 2));
  EXPECT_TRUE(run.due_at(true, t0 + 1s + PieceRun::kMaxAge));
  // The clock-reading forms agree.
  PieceRun now;
  now.held(3);
  EXPECT_TRUE(now.due(true)) << "the first run";
  now.passed();
  now.held(3);
  EXPECT_TRUE(now.due(false));
}

TEST(PieceRunRules, ARunOfPiecesIsCutAtItsCount) {
  // With a count of 3, full() turns true at the third held piece, or at the very first piece of
  // the first run. After passed(), held(5) and held(0) make only two pieces, so the run is neither
  // full nor due with more waiting. A third piece makes it both.
  PieceRun run(3);
  EXPECT_FALSE(run.full());
  run.held(0);
  EXPECT_TRUE(run.full()) << "the first run, even of an empty piece";
  run.passed();
  run.held(5);
  run.held(0);
  EXPECT_FALSE(run.full());
  EXPECT_FALSE(run.due(true));
  run.held(5);
  EXPECT_TRUE(run.full());
  EXPECT_TRUE(run.due(true));
  run.passed();
  EXPECT_TRUE(run.empty());
  EXPECT_FALSE(run.due(false)) << "nothing held";
}

}  // namespace piece_run_test
