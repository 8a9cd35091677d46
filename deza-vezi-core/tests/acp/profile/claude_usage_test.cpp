/*
 * Tests turning the claude CLI's auth-status output, usage notifications and usage-probe replies
 * into states and quota windows, plus the RFC 3339 parser those replies rely on. parse() maps
 * status JSON to a state with optional fields, and interpret() first decides from the exit status
 * whether stdout is read at all. turn_window() reads one rate-limit object from a usage_update
 * notification. usage::window(), model_window() and quota_of() build the probe's ordered window
 * list, reading resets_at through rfc3339::parse_ms against a fixed now passed in by the caller.
 */
#include "acp/profile/claude/usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "acp/profile/claude/status.hpp"
#include "host/rfc3339.hpp"
#include "json.hpp"

namespace claude_usage_test {

namespace claude = reda_vovu_zira::acp::profile::claude;
namespace usage = claude::usage;
namespace quota = reda_vovu_zira::acp::profile::quota;
namespace rfc3339 = reda_vovu_zira::host::rfc3339;
using quota::WindowState;
using reda_vovu_zira::json::Json;

// A fixed now in milliseconds; kLaterMs is five hours on, kNow + 18,000,000, which is what kLater
// must parse to.
constexpr std::uint64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
const std::string kLater = "2026-01-01T05:00:00Z";
constexpr std::uint64_t kLaterMs = kNow + 5 * 3'600'000;

// Logged in with no API key source and a first-party or non-string provider gives authenticated;
// loggedIn false gives login_required; anything else, including a non-bool flag, a non-object,
// truncated JSON or bytes that are not UTF-8, gives unknown.
TEST(ClaudeStatusParse, StatesAndFields) {
  auto s = claude::parse(R"({"loggedIn":true,"email":"a@b.c","orgName":"","subscriptionType":"max","apiProvider":"firstParty"})");
  EXPECT_EQ(s.state, "authenticated");
  EXPECT_EQ(s.email, "a@b.c");
  EXPECT_EQ(s.organization, "");
  EXPECT_EQ(s.plan, "max");
  EXPECT_FALSE(s.quota);

  struct Case {
    std::string out;
    std::string state;
  };
  const Case cases[] = {
      {R"({"loggedIn":true,"apiKeySource":"ANTHROPIC_API_KEY"})", "unknown"},
      {R"({"loggedIn":true,"apiKeySource":""})", "authenticated"},
      {R"({"loggedIn":true,"apiProvider":"bedrock"})", "unknown"},
      {R"({"loggedIn":true,"apiProvider":5})", "authenticated"},
      {R"({"loggedIn":false,"email":"x@y.z"})", "login_required"},
      {R"({"loggedIn":"yes"})", "unknown"},
      {R"({})", "unknown"},
      {R"([true])", "unknown"},
      {R"({"loggedIn":true)", "unknown"},
      {"\xff", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(claude::parse(c.out).state, c.state) << c.out;
  // The email is dropped when the status says logged out.
  EXPECT_FALSE(claude::parse(R"({"loggedIn":false,"email":"x@y.z"})").email);

  // field() keeps only strings of at most 256 characters with no control characters; 257
  // characters, a tab, a trailing C1 control, a number or a missing key all give none.
  Json v = {{"a", std::string(256, 'x')}, {"b", std::string(257, 'x')}, {"c", "tab\there"}, {"d", "c1\xc2\x85"}, {"e", 5}};
  EXPECT_TRUE(claude::field(v, "a"));
  EXPECT_FALSE(claude::field(v, "b"));
  EXPECT_FALSE(claude::field(v, "c"));
  EXPECT_FALSE(claude::field(v, "d"));
  EXPECT_FALSE(claude::field(v, "e"));
  EXPECT_FALSE(claude::field(v, "missing"));
}

TEST(ClaudeStatusParse, OnlyExitCodesZeroAndOneAreRead) {
  const std::string out = R"({"loggedIn":true})";
  for (int code : {0, 1}) {
    // code << 8 places the exit code where a POSIX wait status keeps it; only codes 0 and 1 have
    // their stdout parsed.
    auto s = claude::interpret({reda_vovu_zira::proc::ExitStatus(code << 8), out, ""});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "authenticated");
  }
  EXPECT_FALSE(claude::interpret({reda_vovu_zira::proc::ExitStatus(2 << 8), out, ""}));
  EXPECT_FALSE(claude::interpret({reda_vovu_zira::proc::ExitStatus(9), out, ""}));  // killed by SIGKILL
}

// Wraps a rate-limit object as a usage_update notification under _meta["_claude/rateLimit"], where
// turn_window looks for it.
Json rate(Json limit) { return Json{{"sessionUpdate", "usage_update"}, {"_meta", {{"_claude/rateLimit", std::move(limit)}}}}; }

TEST(ClaudeTurnWindow, ReadsTheRateLimitObject) {
  // Utilization 0.8349 is scaled to 83.49 and rounded to one decimal, 83.5; resetsAt in seconds is
  // multiplied by 1000; seven_day_opus lasts 7 × 24 × 60 = 10080 minutes; allowed_warning maps to
  // warning.
  auto w = claude::turn_window(
      rate({{"rateLimitType", "seven_day_opus"}, {"status", "allowed_warning"}, {"utilization", 0.8349}, {"resetsAt", 1767225600}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, "seven_day_opus");
  EXPECT_EQ(w->label, "weekly (Opus)");
  EXPECT_EQ(w->used_percent, 83.5);
  EXPECT_EQ(w->resets_at_ms, 1767225600000u);
  EXPECT_EQ(w->duration_mins, 10080u);
  EXPECT_EQ(w->state, WindowState::warning);

  // Builds a five_hour window with status rejected, then overlays the case's keys.
  auto with = [](Json extra) {
    Json r = {{"rateLimitType", "five_hour"}, {"status", "rejected"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return claude::turn_window(rate(r));
  };
  // 1.7 gives 170, clamped to 100; 0.0005 gives 0.05, rounded up to 0.1; a negative value leaves
  // the percent unset rather than failing the window.
  EXPECT_EQ(with({{"utilization", 1.7}})->used_percent, 100.0);
  EXPECT_EQ(with({{"utilization", 0.0005}})->used_percent, 0.1);  // halves away from zero
  EXPECT_FALSE(with({{"utilization", -0.1}})->used_percent);
  // A zero or string resetsAt leaves no reset time, and a huge one saturates at UINT64_MAX instead
  // of wrapping.
  EXPECT_FALSE(with({{"resetsAt", 0}})->resets_at_ms);
  EXPECT_FALSE(with({{"resetsAt", "1"}})->resets_at_ms);
  EXPECT_EQ(with({{"resetsAt", 1e30}})->resets_at_ms, UINT64_MAX);
  EXPECT_EQ(with({})->state, WindowState::blocked);
  // An unknown status or limit type discards the whole window, not just the field.
  EXPECT_FALSE(with({{"status", "limited"}}));
  EXPECT_FALSE(with({{"rateLimitType", "seven_day_haiku"}}));
  EXPECT_FALSE(claude::turn_window(Json{{"sessionUpdate", "usage_update"}, {"used", 1}}));
}

TEST(ClaudeUsageReply, ModelWindowIds) {
  // Ids are lowercased, each run of other characters becomes one underscore and the ends are
  // trimmed: "Sonnet 4.5" gives sonnet_4_5, and in "  Ünïcode!" each non-ASCII letter counts as a
  // separator, leaving n_code.
  EXPECT_EQ(usage::model_window("Opus"), "seven_day_opus");
  EXPECT_EQ(usage::model_window("Sonnet 4.5"), "seven_day_sonnet_4_5");
  EXPECT_EQ(usage::model_window("  Ünïcode!"), "seven_day_n_code");
  // 32 characters pass and 40 are refused; a name with no letters or digits left gives none.
  EXPECT_FALSE(usage::model_window(std::string(40, 'a')));
  EXPECT_TRUE(usage::model_window(std::string(32, 'a')));
  EXPECT_FALSE(usage::model_window("--"));
  EXPECT_FALSE(usage::model_window(""));
}

TEST(ClaudeUsageReply, Windows) {
  auto w = usage::window("five_hour", Json{{"utilization", 100}}, kNow);
  ASSERT_TRUE(w);
  // Utilization 100 alone makes the window blocked, and five_hour lasts 300 minutes.
  EXPECT_EQ(w->state, WindowState::blocked);
  EXPECT_EQ(w->duration_mins, 300u);
  // A non-null locked_reason blocks the window even at 37.5 percent.
  w = usage::window("five_hour", Json{{"utilization", 37.5}, {"locked_reason", "x"}, {"resets_at", kLater}}, kNow);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, WindowState::blocked);
  EXPECT_EQ(w->resets_at_ms, kLaterMs);
  EXPECT_EQ(w->used_percent, 37.5);
  // With no utilization, neither a reset time alone nor a lock whose reset is already past yields
  // a window.
  EXPECT_FALSE(usage::window("five_hour", Json{{"resets_at", kLater}}, kNow));
  EXPECT_FALSE(usage::window("five_hour", Json{{"locked_reason", "x"}, {"resets_at", "2025-12-31T23:00:00Z"}}, kNow));
  // 250 is clamped to 100, a null locked_reason is no lock, and an unparsable resets_at only drops
  // the reset time.
  w = usage::window("seven_day", Json{{"utilization", 250.0}, {"locked_reason", nullptr}, {"resets_at", "bad"}}, kNow);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->used_percent, 100.0);
  EXPECT_FALSE(w->resets_at_ms);
}

TEST(ClaudeUsageReply, QuotaOfAReply) {
  Json extra = {{"is_enabled", true}, {"utilization", 120}, {"spend_limit_reached", false}};
  // Without availability set true and a non-empty rate_limits object there is no quota, even with
  // extra usage present.
  EXPECT_FALSE(usage::quota_of(Json{{"rate_limits_available", false}, {"rate_limits", {{"extra_usage", extra}}}}, kNow));
  EXPECT_FALSE(usage::quota_of(Json{{"rate_limits_available", true}}, kNow));
  EXPECT_FALSE(usage::quota_of(Json{{"rate_limits_available", true}, {"rate_limits", Json::object()}}, kNow));

  Json reply = {{"rate_limits_available", true},
                {"rate_limits",
                 {{"five_hour", {{"utilization", 12.5}, {"resets_at", kLater}}},
                  {"seven_day", {{"utilization", 40}}},
                  {"seven_day_opus", {{"utilization", 100}}},
                  {"model_scoped",
                   Json::array({{{"display_name", "Opus"}, {"utilization", 5}},
                                {{"display_name", "Sonnet 4.5"}, {"utilization", 7}},
                                {{"display_name", "Sonnet-4.5"}, {"utilization", 9}},
                                {{"display_name", 3}, {"utilization", 9}}})},
                  {"extra_usage", extra},
                  {"limits", Json::array({{{"severity", "warning"}, {"kind", "weekly_all"}},
                                          {{"severity", "normal"}, {"kind", "session"}},
                                          {{"severity", "warning"}, {"kind", "weekly_scoped"},
                                           {"scope", {{"model", {{"display_name", "Opus"}}}}}},
                                          {{"severity", "critical"}, {"kind", "weekly_scoped"},
                                           {"scope", {{"model", {{"display_name", "Sonnet 4.5"}}}}}}})}}}};
  // Fixed windows come first, then model-scoped ones, then overage. The Opus model entry maps onto
  // the existing seven_day_opus, which appears once and stays blocked. "Sonnet 4.5" and
  // "Sonnet-4.5" share one id and give one entry, and a non-string name is skipped. The limits
  // list raises seven_day and the Sonnet window to warning, the critical severity included, while
  // a normal session entry leaves five_hour ok.
  auto q = usage::quota_of(reply, kNow);
  ASSERT_TRUE(q);
  std::vector<std::string> ids;
  for (const auto& w : q->limits) ids.push_back(w.id + ":" + std::string(quota::text(w.state)));
  EXPECT_EQ(ids, (std::vector<std::string>{"five_hour:ok", "seven_day:warning", "seven_day_opus:blocked",
                                           "seven_day_sonnet_4_5:warning", "overage:ok"}));
  // The label is built from the id, with underscores read as spaces.
  EXPECT_EQ(q->limits[3].label, "weekly (sonnet 4 5)");
  // Extra usage becomes the overage window, 120 clamped to 100, ok because the spend limit was not
  // reached.
  EXPECT_EQ(q->limits[4].used_percent, 100.0);
  EXPECT_EQ(q->limits[4].label, "extra usage");
  EXPECT_EQ(q->observed_at_ms, kNow);
  EXPECT_EQ(q->limits_source, "probe");
  EXPECT_FALSE(q->credits);
}

TEST(Rfc3339, Parsing) {
  EXPECT_EQ(rfc3339::parse_ms("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(rfc3339::parse_ms("2026-01-01T00:00:00Z"), static_cast<std::int64_t>(kNow));
  // The offset is subtracted: 01:00 at +01:00 is 00:00Z, and ".5" adds 500 ms.
  EXPECT_EQ(rfc3339::parse_ms("2026-01-01T01:00:00.5+01:00"), static_cast<std::int64_t>(kNow) + 500);
  // A lowercase t is accepted and fractions beyond milliseconds are cut off: .123456 gives 123 ms.
  EXPECT_EQ(rfc3339::parse_ms("2025-12-31t19:00:00.123456-05:00"), static_cast<std::int64_t>(kNow) + 123);
  EXPECT_EQ(rfc3339::parse_ms("2024-02-29 12:00:00Z"), 1709208000000);
  // Times before the epoch give negative values.
  EXPECT_EQ(rfc3339::parse_ms("1969-12-31T23:59:59Z"), -1000);
  // Refused: missing time or zone, impossible dates including Feb 29 in a non-leap year, hour 24,
  // an empty fraction, an offset without a colon and trailing text.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00Zx",
                          "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z"})
    EXPECT_FALSE(rfc3339::parse_ms(bad)) << bad;
}

}  // namespace claude_usage_test
