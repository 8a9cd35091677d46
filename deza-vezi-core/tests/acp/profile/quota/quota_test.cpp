/*
 * Checks the quota module's pure helpers: how a window id and an optional duration in minutes
 * become a display label, which ids imply a fixed duration, how windows, quotas and credits
 * serialize to compact JSON, and how a window is read back from JSON with descriptive errors.
 * Every case goes through the public free functions and Window::make, so these tests pin the wire
 * shape and the naming table without touching any file.
 */
#include "acp/profile/quota/quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json.hpp"

namespace quota_test {

namespace quota = reda_vovu_zira::acp::profile::quota;
using quota::Window;
using quota::WindowState;
using reda_vovu_zira::json::Json;

// Known ids win over the duration, so five_hour with 45 minutes still reads 5-hour. Prefix
// matching is case-sensitive: Seven_day falls through to the duration rule, where 10080 is a whole
// number of days (7-day). 120 is a whole number of hours (2-hour), 90 is neither (90-minute), and
// 0 counts as days (0-day). After seven_day_ the suffix goes in parentheses with underscores
// turned into spaces, even when it is empty; Opus, Sonnet and overage_included have their own
// spellings.
TEST(QuotaLabel, FollowsTheNamingTable) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> mins;
    std::string want;
  };
  const Case cases[] = {
      {"five_hour", std::nullopt, "5-hour"},
      {"five_hour", 45, "5-hour"},
      {"overage", 300, "extra usage"},
      {"seven_day", std::nullopt, "weekly"},
      {"seven_day_opus", 10080, "weekly (Opus)"},
      {"seven_day_sonnet", std::nullopt, "weekly (Sonnet)"},
      {"seven_day_overage_included", 10080, "weekly, extra usage included"},
      {"seven_day_claude_opus_4", 10080, "weekly (claude opus 4)"},
      {"seven_day_opus_4_1", std::nullopt, "weekly (opus 4 1)"},
      {"seven_day_", std::nullopt, "weekly ()"},
      {"Seven_day", 10080, "7-day"},
      {"primary", 300, "5-hour"},
      {"x", 1440, "1-day"},
      {"x", 0, "0-day"},
      {"x", 120, "2-hour"},
      {"x", 90, "90-minute"},
      {"x", 45, "45-minute"},
      {"x", std::nullopt, "x"},
      {"account", std::nullopt, "account"},
  };
  for (const Case& c : cases) EXPECT_EQ(quota::label(c.id, c.mins), c.want) << c.id;
}

// Duration follows the seven_day prefix even with trailing text, so seven_dayx is 10080 minutes,
// but five_hours gets nothing, so five_hour must match the whole id.
TEST(QuotaLabel, DurationOfWellKnownWindows) {
  EXPECT_EQ(quota::duration_of("five_hour"), 300u);
  EXPECT_EQ(quota::duration_of("seven_day"), 10080u);
  EXPECT_EQ(quota::duration_of("seven_day_sonnet"), 10080u);
  EXPECT_EQ(quota::duration_of("seven_dayx"), 10080u);
  EXPECT_EQ(quota::duration_of("five_hours"), std::nullopt);
  EXPECT_EQ(quota::duration_of("overage"), std::nullopt);
}

// A whole used percentage is still written with a .0, and optional members without a value are
// left out rather than written as null.
TEST(QuotaJson, WholeFloatsKeepAFractionAndAbsentKeysAreLeftOut) {
  Window full = Window::make("five_hour", 300, 100.0, 1700000000000, WindowState::blocked);
  EXPECT_EQ(reda_vovu_zira::json::compact(quota::to_json(full)),
            R"({"id":"five_hour","label":"5-hour","used_percent":100.0,"resets_at_ms":1700000000000,)"
            R"("duration_mins":300,"state":"blocked"})");
  Window bare = Window::make("account", std::nullopt, std::nullopt, std::nullopt, WindowState::warning);
  EXPECT_EQ(reda_vovu_zira::json::compact(quota::to_json(bare)),
            R"({"id":"account","label":"account","state":"warning"})");

  // The Quota members here are limits, credits, observed_at_ms and limits_source; write_into adds
  // them next to the keys status already holds and leaves credits out when it has no value.
  quota::Quota q{{bare}, std::nullopt, 5, "probe"};
  Json status = {{"state", "authenticated"}};
  quota::write_into(status, q);
  EXPECT_EQ(reda_vovu_zira::json::compact(status),
            R"({"state":"authenticated","limits":[{"id":"account","label":"account","state":"warning"}],)"
            R"("observed_at_ms":5,"limits_source":"probe"})");
  q.credits = quota::Credits{true, false, "12.50"};
  Json with_credits = Json::object();
  quota::write_into(with_credits, q);
  EXPECT_EQ(reda_vovu_zira::json::compact(with_credits["credits"]),
            R"({"has_credits":true,"unlimited":false,"balance":"12.50"})");
  // A credits value with no balance omits the balance member entirely.
  EXPECT_EQ(reda_vovu_zira::json::compact(quota::to_json(quota::Credits{false, true, std::nullopt})),
            R"({"has_credits":false,"unlimited":true})");
}

// Reading ignores unknown members and accepts an integer percentage, but it refuses missing
// required fields, a miscased state, a negative timestamp and a mistyped duration or percentage.
// Each case only checks that the expected phrase appears somewhere in the error.
TEST(QuotaJson, ReadingAWindow) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"a","label":"l","state":"ok"})", ""},
      {R"({"id":"a","label":"l","state":"ok","used_percent":45,"extra":[1]})", ""},
      {R"({"label":"l","state":"ok"})", "missing field `id`"},
      {R"({"id":"a","state":"ok"})", "missing field `label`"},
      {R"({"id":"a","label":"l"})", "missing field `state`"},
      {R"({"id":"a","label":"l","state":"Blocked"})", "unknown variant `Blocked`, expected one of `ok`, `warning`, `blocked`"},
      {R"({"id":"a","label":"l","state":"ok","resets_at_ms":-1})", "invalid value"},
      {R"({"id":"a","label":"l","state":"ok","duration_mins":1.5})", "invalid type"},
      {R"({"id":"a","label":"l","state":"ok","used_percent":"1"})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto w = quota::window_from_json(Json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(w.ok()) << c.text << ": " << w.error();
    } else {
      ASSERT_FALSE(w.ok()) << c.text;
      EXPECT_NE(w.error().find(c.error), std::string::npos) << w.error();
    }
  }
  // An integer used_percent is widened to the double 45.0.
  auto w = quota::window_from_json(Json::parse(R"({"id":"a","label":"l","state":"ok","used_percent":45})"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->used_percent, 45.0);
}

}  // namespace quota_test
