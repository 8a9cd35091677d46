/*
 * Tests for the per-provider transcript parsers, which turn one turn's records into usage counts.
 * Small builders make claude assistant records and turn markers, codex event_msg records carrying
 * cumulative totals, and kimi wire records, joined one JSON object per line. `formats::parse` then
 * gets the text, the session, the cwd and a fixed window. Each provider test checks the exact
 * counts of one accepted transcript and then a table of transcripts that must yield nothing. The
 * shared helpers `Counts::from`, `timestamp` and `same_directory` are tested on their own.
 */
#include "acp/usage/files/formats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/testkit.hpp"

namespace usage_formats_test {

namespace fs = std::filesystem;
namespace files = reda_vovu_zira::acp::usage::files;
namespace formats = files::formats;
using reda_vovu_zira::acp::profile::provider::Provider;
using reda_vovu_zira::json::Json;

// Window: 2026-01-01T00:00:10Z (exclusive) to 2026-01-01T00:01:00Z.
constexpr std::uint64_t kStart = 1'767'225'610'000;
constexpr std::uint64_t kEnd = 1'767'225'660'000;
const fs::path kCwd = "/work/project";

// Seconds 0 to 59 fall in minute 00 and 60 to 119 in minute 01, with the seconds zero-padded: 5
// ends in 00:05 and 61 in 01:01.
std::string at(int second) { return "2026-01-01T00:" + std::string(second < 60 ? "00" : "01") + ":" + (second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + "Z"; }

// Every record, the last included, ends with a line feed, since a last line without one counts as
// unfinished.
std::string lines(const std::vector<Json>& records) {
  std::string out;
  for (const Json& r : records) out += r.dump() + "\n";
  return out;
}

// Each assistant record also carries 5 cache-read and 1 cache-creation tokens, so every counted
// message adds 6 cached tokens besides its input and output.
Json assistant(int second, const std::string& id, int in, int out, std::string session = "s1") {
  return {{"type", "assistant"}, {"sessionId", session}, {"cwd", kCwd.string()}, {"timestamp", at(second)},
          {"message", {{"id", id}, {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 1}}}}}};
}
// The marker's cwd ends in a slash, so every accepted claude case also checks that the directory
// comparison ignores it.
Json marker(int second) {
  return {{"type", "system"}, {"subtype", "turn_duration"}, {"sessionId", "s1"}, {"cwd", kCwd.string() + "/"}, {"timestamp", at(second)}, {"durationMs", 1200}};
}

std::optional<Json> claude(const std::string& text) { return formats::parse(Provider::claude, text, "s1", kCwd, kStart, kEnd); }

// m0 lies before the window and is dropped, and the three identical m1 copies count once. That
// gives input 10 + 7 = 17, output 3 + 2 = 5, cached read 5 + 5 = 10, cached write 1 + 1 = 2, and a
// total of 17 + 5 + 10 + 2 = 34.
TEST(UsageFormatsClaude, Cases) {
  auto u = claude(lines({assistant(5, "m0", 999, 999), {{"type", "user"}}, assistant(20, "m1", 10, 3), assistant(21, "m1", 10, 3),
                         assistant(22, "m1", 10, 3), assistant(30, "m2", 7, 2), marker(40)}));
  ASSERT_TRUE(u);
  EXPECT_EQ(reda_vovu_zira::json::compact(*u),
            R"({"inputTokens":17,"outputTokens":5,"totalTokens":34,"cachedReadTokens":10,"cachedWriteTokens":2})");

  struct Case {
    std::string name;
    std::string text;
  };
  // Any one of these spoils the whole transcript: copies of one message id with different counts,
  // a marker that is repeated or outside the window, a record of another session even before the
  // window, a message after the marker, an unfinished last line, or a no-break space trailing a
  // record.
  const Case nothing[] = {
      {"differing copies", lines({assistant(20, "m1", 10, 3), assistant(21, "m1", 10, 4), marker(40)})},
      {"marker after the window", lines({assistant(20, "m1", 10, 3), marker(61)})},
      {"two markers", lines({assistant(20, "m1", 10, 3), marker(40), marker(41)})},
      {"another session", lines({assistant(1, "x", 1, 1, "s2"), assistant(20, "m1", 10, 3), marker(40)})},
      {"message after the marker", lines({assistant(20, "m1", 10, 3), marker(40), assistant(45, "m3", 1, 1)})},
      {"only before the window", lines({assistant(5, "m1", 10, 3), marker(40)})},
      {"no final line feed", [] { auto t = lines({assistant(20, "m1", 10, 3), marker(40)}); t.pop_back(); return t; }()},
      {"a no-break space after a record", lines({assistant(20, "m1", 10, 3)}) + marker(40).dump() + "\u00a0\n"},
      {"empty", ""},
  };
  for (const Case& c : nothing) EXPECT_FALSE(claude(c.text)) << c.name;
  // Blank lines of any Unicode white space are skipped; CRLF is accepted.
  auto crlf = lines({assistant(20, "m1", 10, 3)}) + " \t\u3000\u2003\n\r\n" + marker(40).dump() + "\r\n";
  EXPECT_TRUE(claude(crlf));
  // A later message after the window is skipped.
  EXPECT_TRUE(claude(lines({assistant(20, "m1", 10, 3), marker(40)}) + assistant(70, "m9", 1, 1).dump() + "\n"));
}

Json codex_event(int second, Json payload) { return {{"type", "event_msg"}, {"timestamp", at(second)}, {"payload", std::move(payload)}}; }
Json totals(int in, int cached, int write, int out) {
  return {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"cache_write_input_tokens", write}, {"output_tokens", out}}}}}};
}
Json meta(const std::string& session = "s1") { return {{"type", "session_meta"}, {"timestamp", at(1)}, {"payload", {{"id", session}, {"cwd", kCwd.string()}}}}; }

std::optional<Json> codex(const std::vector<Json>& records) {
  return formats::parse(Provider::codex, lines(records), "s1", kCwd, kStart, kEnd);
}

// The counts are the difference between the totals at second 5, before task_started, and the
// totals at second 20, inside the turn. Input 180 - 100 = 80 less 20 cached gives 60, output 25 -
// 10 = 15, cached read 60 - 40 = 20, so the total is 95. The null info record and the
// response_item change nothing.
TEST(UsageFormatsCodex, Cases) {
  const Json started = {{"type", "task_started"}, {"turn_id", "T"}};
  const Json complete = {{"type", "task_complete"}, {"turn_id", "T"}};
  auto u = codex({meta(), codex_event(5, totals(100, 40, 0, 10)), {{"type", "response_item"}}, codex_event(11, started),
                  codex_event(12, {{"type", "token_count"}, {"info", nullptr}}), codex_event(20, totals(180, 60, 0, 25)),
                  codex_event(30, complete)});
  ASSERT_TRUE(u);
  EXPECT_EQ(reda_vovu_zira::json::compact(*u),
            R"({"inputTokens":60,"outputTokens":15,"totalTokens":95,"cachedReadTokens":20,"cachedWriteTokens":0})");

  struct Case {
    std::string name;
    std::vector<Json> records;
  };
  // The window start is exclusive, so totals stamped exactly at it cannot be placed and spoil the
  // result. A falling or unchanged total, cached input above input, a missing, foreign or repeated
  // session_meta, a task_complete for another turn id, or a timestamp going backwards also give
  // nothing.
  const Case nothing[] = {
      {"no session_meta first", {codex_event(11, started), codex_event(20, totals(1, 0, 0, 1)), codex_event(30, complete)}},
      {"another session", {meta("s2"), codex_event(11, started), codex_event(20, totals(1, 0, 0, 1)), codex_event(30, complete)}},
      {"second session_meta", {meta(), codex_event(11, started), codex_event(20, totals(1, 0, 0, 1)), codex_event(30, complete), meta()}},
      {"other turn completes", {meta(), codex_event(11, started), codex_event(20, totals(1, 0, 0, 1)), codex_event(30, {{"type", "task_complete"}, {"turn_id", "U"}})}},
      {"event at the start", {meta(), codex_event(10, totals(1, 0, 0, 1)), codex_event(11, started), codex_event(20, totals(2, 0, 0, 2)), codex_event(30, complete)}},
      {"event out of order", {meta(), codex_event(12, started), codex_event(11, totals(1, 0, 0, 1)), codex_event(30, complete)}},
      {"output goes down", {meta(), codex_event(5, totals(10, 0, 0, 10)), codex_event(11, started), codex_event(20, totals(20, 0, 0, 9)), codex_event(30, complete)}},
      {"not completed", {meta(), codex_event(11, started), codex_event(20, totals(1, 0, 0, 1))}},
      {"no change", {meta(), codex_event(5, totals(10, 0, 0, 10)), codex_event(11, started), codex_event(20, totals(10, 0, 0, 10)), codex_event(30, complete)}},
      {"cache above input", {meta(), codex_event(11, started), codex_event(20, totals(1, 2, 0, 1)), codex_event(30, complete)}},
  };
  for (const Case& c : nothing) EXPECT_FALSE(codex(c.records)) << c.name;
}

Json wire(const std::string& type, std::uint64_t t, Json extra = Json::object()) {
  Json r = {{"agentId", "main"}, {"type", type}, {"time", t}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Only main-agent usage.record lines of turn scope between turn.prompt and turn.ended count. The
// session-scope record, the sub-agent line and the record after turn.ended are skipped. The two
// counted records give input 20, output 8, cached read 6, cached write 2, and a total of 36.
TEST(UsageFormatsKimi, Cases) {
  const Json use = {{"usageScope", "turn"}, {"usage", {{"inputOther", 10}, {"output", 4}, {"inputCacheRead", 3}, {"inputCacheCreation", 1}}}};
  auto kimi = [](const std::vector<Json>& r) { return formats::parse(Provider::kimi, lines(r), "ignored", kCwd, kStart, kEnd); };
  auto u = kimi({wire("turn.prompt", kStart + 1), wire("usage.record", kStart + 2, use),
                 wire("usage.record", kStart + 3, {{"usageScope", "session"}}), {{"agentId", "sub"}, {"type", 5}},
                 wire("usage.record", kStart + 4, use), wire("turn.ended", kStart + 5), wire("usage.record", kStart + 6, use)});
  ASSERT_TRUE(u);
  EXPECT_EQ(reda_vovu_zira::json::compact(*u),
            R"({"inputTokens":20,"outputTokens":8,"totalTokens":36,"cachedReadTokens":6,"cachedWriteTokens":2})");
  // A time given as a string, a turn that never ends, or a second turn.prompt before turn.ended
  // each give nothing.
  EXPECT_FALSE(kimi({wire("turn.prompt", kStart + 1), {{"agentId", "main"}, {"type", "turn.ended"}, {"time", "5"}}}));
  EXPECT_FALSE(kimi({wire("turn.prompt", kStart + 1), wire("usage.record", kStart + 2, use)}));
  EXPECT_FALSE(kimi({wire("turn.prompt", kStart + 1), wire("turn.prompt", kStart + 2), wire("usage.record", kStart + 3, use), wire("turn.ended", kStart + 4)}));
}

// Missing count members default to 0, but a null, negative or non-integer member rejects the whole
// set.
TEST(UsageFormatsCommon, CountsTimestampAndDirectories) {
  EXPECT_EQ(formats::Counts::from(Json{{"a", 1}, {"b", 2}}, "a", "b", "c", "d"), (formats::Counts{1, 2, 0, 0}));
  EXPECT_FALSE(formats::Counts::from(Json{{"a", 1}, {"b", 2}, {"c", nullptr}}, "a", "b", "c", "d"));
  EXPECT_FALSE(formats::Counts::from(Json{{"a", 1}, {"b", -2}}, "a", "b", "c", "d"));
  EXPECT_FALSE(formats::Counts::from(Json{{"a", 1.0}, {"b", 2}}, "a", "b", "c", "d"));
  // Fractions finer than a millisecond are cut off, not rounded, so .9999 gives 999 ms. Times
  // before the epoch and non-string values are refused.
  EXPECT_EQ(formats::timestamp(Json("2026-01-01T00:00:00.9999Z")), 1'767'225'600'999u);
  EXPECT_FALSE(formats::timestamp(Json("1969-12-31T23:59:59Z")));
  EXPECT_FALSE(formats::timestamp(Json(5)));

  testkit::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // An absent path never matches. Trailing slashes and dot components are normalised away, and a
  // relative path never matches. A link to the directory matches its target, while a missing path
  // does not.
  EXPECT_FALSE(files::same_directory(std::nullopt, kCwd));
  EXPECT_TRUE(files::same_directory("/work/project/", kCwd));
  EXPECT_TRUE(files::same_directory("/work/./project", kCwd));
  EXPECT_FALSE(files::same_directory("/work/projectx", kCwd));
  EXPECT_FALSE(files::same_directory("work/project", kCwd));
  EXPECT_TRUE(files::same_directory((tmp / "link").string(), tmp / "real"));
  EXPECT_FALSE(files::same_directory((tmp / "missing").string(), tmp / "real"));
}

// The members a format does not read change no result, yet a line must
// still be JSON as a whole, and not nested too deep, anywhere in it.
TEST(UsageFormatsCommon, UnreadMembersMustStillBeJson) {
  // Splices raw member text in front of the record's closing brace, so malformed JSON can be
  // placed where the dumper could never write it.
  auto with_content = [](Json record, const std::string& content_text) {
    std::string line = record.dump();
    line.insert(line.size() - 1, ",\"content\":" + content_text);
    return line + "\n";
  };
  const Json m1 = assistant(20, "m1", 10, 3);
  Json nested = m1;
  // Content that itself looks like usage, another model id and an embedded record of another
  // session are all ignored, and the count stays 10 + 3 + 5 + 1 = 19.
  nested["message"]["content"] = Json::array({{{"type", "text"}, {"text", std::string(100000, 'w')}, {"usage", "not counts"}}});
  nested["message"]["model"] = {{"id", "other"}};
  nested["toolUseResult"] = {{"type", "assistant"}, {"sessionId", "s2"}};
  const std::string ok = nested.dump() + "\n" + marker(40).dump() + "\n";
  auto u = claude(ok);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["totalTokens"], 19);

  // 200 nested arrays, deeper than the line parser accepts.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string name;
    std::string text;
  };
  const Case nothing[] = {
      {"an unread member that is not JSON", with_content(m1, "[1,]") + marker(40).dump() + "\n"},
      {"an unread member nested too deep", with_content(m1, deep) + marker(40).dump() + "\n"},
      {"an unread string that is not closed", with_content(m1, "\"open") + marker(40).dump() + "\n"},
  };
  for (const Case& c : nothing) EXPECT_FALSE(claude(c.text)) << c.name;

  // A codex rollout's other event members (rate limits, last usage) are not read.
  Json count = totals(180, 60, 0, 25);
  // A string count in last_token_usage and a rate_limits block sit unread beside
  // total_token_usage, and the result still matches the plain rollout's 95.
  count["info"]["last_token_usage"] = {{"input_tokens", "x"}};
  count["rate_limits"] = {{"primary", {{"used_percent", 12.5}}}};
  auto c = formats::parse(Provider::codex,
                          lines({meta(), codex_event(5, totals(100, 40, 0, 10)),
                                 codex_event(20, {{"type", "task_started"}, {"turn_id", "T"}}),
                                 codex_event(21, count),
                                 codex_event(30, {{"type", "task_complete"}, {"turn_id", "T"}})}),
                          "s1", kCwd, kStart, kEnd);
  ASSERT_TRUE(c);
  EXPECT_EQ(reda_vovu_zira::json::compact(*c),
            R"({"inputTokens":60,"outputTokens":15,"totalTokens":95,"cachedReadTokens":20,"cachedWriteTokens":0})");
}

}  // namespace usage_formats_test
