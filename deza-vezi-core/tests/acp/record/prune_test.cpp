/*
 * Tests prune, which ages entries against a given time. A day after an entry ended, its result is
 * released as expired and its prompt, terminal and tool calls are cleared. A week after admission
 * a finished entry is removed, and the admission floor rises to the latest issue time, or creation
 * time, among those removed. An untouched entry must stay the same shared object, and a prune with
 * nothing due leaves the state equal to before.
 */
#include "acp/record/prune.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace prune_test {

namespace {

using namespace record_test;

// All times are milliseconds: kDay is 86400 seconds and kWeek 604800 seconds.
constexpr std::uint64_t kNow = 2'000'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;

// Starts from a finished fixture entry and overrides its creation and end times so each case sits
// at a boundary.
record::Entry ended_at(std::string turn, std::uint64_t created, std::uint64_t ended) {
  auto e = finished("a", "c", std::move(turn));
  e.created = created;
  e.ended = ended;
  return e;
}

TEST(Prune, ResultsExpireADayAfterTheyEnded) {
  // young ended 1 ms short of a day ago, due exactly a day ago (so the boundary is inclusive), and
  // future ends after now.
  record::State s = state_with({ended_at("young", kNow - 10, kNow - (kDay - 1)), ended_at("due", kNow - 10, kNow - kDay),
                                ended_at("future", kNow, kNow + 5000)});
  auto before = s;
  record::prune(s, kNow);
  EXPECT_FALSE(s.entries[0]->released);
  // shares checks identity, not equality: the unexpired entry was not rebuilt.
  EXPECT_TRUE(s.entries[0].shares(before.entries[0]));
  const auto& due = *s.entries[1];
  EXPECT_EQ(due.released, "expired");
  // Expiry empties terminal, prompt and tools but keeps the end time, and raises the event window
  // floor to last_sequence so nothing below it can be replayed.
  EXPECT_FALSE(due.terminal);
  EXPECT_FALSE(due.prompt);
  EXPECT_EQ(*due.tools, record::tools::Checkpoint{});
  EXPECT_EQ(due.ended, kNow - kDay);
  EXPECT_EQ(due.window->floor, due.last_sequence);
  EXPECT_FALSE(s.entries[2]->released);
  // Expiry removes nothing, so the floor stays 0.
  EXPECT_EQ(s.admission_floor_ms, 0u);
}

TEST(Prune, FinishedTurnsAreDroppedAWeekAfterAdmissionRaisingTheFloor) {
  // with_issue is created exactly a week ago and is removed; its issue time, 700 ms earlier, is
  // what counts for the floor rather than its later creation time.
  auto with_issue = ended_at("issued", kNow - kWeek, kNow - kWeek + 5);
  with_issue.issued_at_ms = kNow - kWeek - 700;
  auto running = entry("a", "c", "running");
  running.created = kNow - 90 * kDay;
  record::State s = state_with({ended_at("stays", kNow - (kWeek - 1), kNow - kDay), std::move(with_issue),
                                ended_at("plain", kNow - kWeek - 5, kNow - kWeek), std::move(running)});
  record::prune(s, kNow);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0]->turn, "stays");
  EXPECT_EQ(s.entries[0]->released, "expired");
  // An unfinished turn is never expired or removed, however old.
  EXPECT_EQ(s.entries[1]->turn, "running");
  EXPECT_FALSE(s.entries[1]->released);
  // The floor takes the largest issue time (or creation time) of what went.
  EXPECT_EQ(s.admission_floor_ms, kNow - kWeek - 5);

  // The floor never goes down.
  record::State high = state_with({ended_at("old", kNow - kWeek, kNow - kWeek)});
  // Removing old would give a floor of kNow - kWeek, below the present kNow, so the floor keeps
  // kNow.
  high.admission_floor_ms = kNow;
  record::prune(high, kNow);
  EXPECT_TRUE(high.entries.empty());
  EXPECT_EQ(high.admission_floor_ms, kNow);
}

TEST(Prune, NothingToDoChangesNothing) {
  record::State s = state_with({ended_at("a", kNow - 5, kNow - 4), entry("a", "c", "b")});
  s.admission_floor_ms = 17;
  auto before = s;
  record::prune(s, kNow);
  // Both equality and per-entry sharing hold, so prune rebuilt no entry and rewrote no floor.
  EXPECT_TRUE(s == before);
  for (std::size_t i = 0; i < s.entries.size(); ++i) EXPECT_TRUE(s.entries[i].shares(before.entries[i]));
}

}  // namespace

}  // namespace prune_test
