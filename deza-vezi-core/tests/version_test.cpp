/*
 * Table tests of version::parse on messy input, of is_newer's ordering, and of the is_plain check
 * on version tokens.
 */
#include "version.hpp"

#include <gtest/gtest.h>

namespace version_test {

namespace version = reda_vovu_zira::version;
using version::Version;

// The cases show the rules. Leading whitespace and any number of lowercase "v" are skipped, but
// "V" is not. A part that isn't digits reads as 0. Parts after the third, and suffixes after "-"
// or "+", are dropped. A part above 2^64−1 becomes 0.
TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    Version want;
  } cases[] = {
      {"  v22.3.0 \n", {22, 3, 0}},
      {"", {0, 0, 0}},
      {"abc", {0, 0, 0}},
      {"1.x.3", {1, 0, 3}},
      {"20", {20, 0, 0}},
      {"1.2", {1, 2, 0}},
      {"vv1.2.3", {1, 2, 3}},
      {"V1.2.3", {0, 2, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3-rc.1", {1, 2, 3}},
      {"1.2.3+build7", {1, 2, 3}},
      {"18446744073709551615.1", {18446744073709551615ull, 1, 0}},
      {"18446744073709551616.1", {0, 1, 0}},
      {"1..3", {1, 0, 3}},
      {"\xc2\xa0" "2.0.1", {2, 0, 1}},
      {" 3 .1", {3, 1, 0}},
      {"-1.2.3", {0, 2, 3}},
  };
  for (auto& c : cases) {
    auto got = version::parse(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "' -> " << got.major << "." << got.minor << "." << got.patch;
  }
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9. Suffixes are ignored, so 1.2.3-rc1 and
// 1.2.3 are not newer than each other. The empty string reads as 0.0.0.
TEST(Version, NewerComparesNumbersInOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.31.0", "0.30.9", true},   {"0.30.1", "v0.30.1", false}, {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},   {"1.2.3-rc1", "1.2.3", false}, {"1.2.3", "1.2.3-rc1", false},
      {"2", "1.99.99", true},       {"0.0.1", "", true},          {"", "", false},
      {"1.0.10", "1.0.9", true},
  };
  for (auto& c : cases) EXPECT_EQ(version::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A plain token is dot-separated digit groups with an optional "-" or "+" suffix. It has no
// prefix, no whitespace, no empty group and no trailing dot; "1-" still passes.
TEST(Version, PlainTokens) {
  for (const char* ok : {"1.2.3", "1.2.3-beta.1", "2024.1", "1.2.3-beta", "1", "0.30.1+build.5", "1-"})
    EXPECT_TRUE(version::is_plain(ok)) << ok;
  for (const char* bad : {"", "v1.2.3", "1..2", "1.2.", "1.2.3 ", " 1.2.3", "1.2.3/x", "1.2 3", ".1.2", "1.2.3_4",
                          "\xc3\xa9" "1", "1.2.\xc3\xa9"})
    EXPECT_FALSE(version::is_plain(bad)) << bad;
}

}  // namespace version_test
