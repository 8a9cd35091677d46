/*
 * Checks that new_id yields 32-character lower-case hex identifiers that do not repeat over 64
 * draws. It also checks that to_record_ms truncates to whole milliseconds since the epoch and maps
 * earlier times to zero.
 */
#include "acp/record/clock.hpp"

#include <gtest/gtest.h>

#include <set>

namespace clock_test {

namespace {

namespace record = reda_vovu_zira::acp::record;
using std::chrono::system_clock;

TEST(RecordClock, IdentifiersAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = record::new_id();
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // All 64 identifiers were inserted into a set, so a size of 64 means no two draws collided.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RecordClock, MillisecondsOfTheEpochAndNothingBefore) {
  EXPECT_EQ(record::to_record_ms(system_clock::time_point{}), 0u);
  EXPECT_EQ(record::to_record_ms(system_clock::time_point{} - std::chrono::milliseconds(1)), 0u);
  EXPECT_EQ(record::to_record_ms(system_clock::time_point{} - std::chrono::hours(24 * 365)), 0u);
  // 1'700'000'000'123'999 microseconds becomes 1'700'000'000'123 milliseconds: the trailing 999
  // microseconds are dropped rather than rounded up.
  EXPECT_EQ(record::to_record_ms(system_clock::time_point{} + std::chrono::microseconds(1'700'000'000'123'999)),
            1'700'000'000'123u);
  auto now = record::now_ms();
  // A loose lower bound that only shows now_ms reads the real clock in milliseconds rather than
  // returning zero or seconds.
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace

}  // namespace clock_test
