/*
 * Tests SessionUsage, the per-session account that holds one usage report at most. They cover the
 * bounds create applies to the session ID and adapter info and the random epoch it assigns, and
 * which usage_update shapes valid_update accepts. They also check how observe replaces or drops
 * the report under a per-update bound and a whole-account bound, and how to_json, project,
 * from_json and parse write, round-trip or refuse input. In these tests observe is the only call
 * that sets usage_report, and project writes the account's fields into an object the caller
 * already has. Errors are compared as exact strings, so any change to a message breaks a test
 * here.
 */
#include "acp/usage/session_usage.hpp"

#include <gtest/gtest.h>

#include "acp/record/clock.hpp"

namespace session_usage_test {

namespace {

namespace usage = reda_vovu_zira::acp::usage;
using reda_vovu_zira::json::Json;
using usage::SessionUsage;

// Builds a minimal usage_update with used 5 and size 100 by default; both are taken as Json by
// value so cases can pass doubles, negatives or text to probe validation.
Json update(Json used = 5, Json size = 100) {
  return Json{{"sessionUpdate", "usage_update"}, {"used", std::move(used)}, {"size", std::move(size)}};
}

// The session ID must be 1..256 bytes, so 256 passes and both 0 and 257 fail with the same
// message. Adapter info is kept up to 1024 bytes, while an empty value or 1025 bytes is not an
// error and simply leaves adapter_info unset.
TEST(SessionUsage, CreateBoundsAndEpochs) {
  auto ok = SessionUsage::create(std::string(256, 's'), std::string(1024, 'a'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->adapter_info, std::string(1024, 'a'));
  EXPECT_FALSE(ok->model);
  EXPECT_FALSE(ok->usage_report);
  EXPECT_TRUE(ok->valid());
  for (const std::string& bad : {std::string(), std::string(257, 's')})
    EXPECT_EQ(SessionUsage::create(bad, std::nullopt).error(),
              "acp_session_identity_invalid: session ID must be 1..256 bytes");
  EXPECT_FALSE(SessionUsage::create("s", "")->adapter_info);
  EXPECT_FALSE(SessionUsage::create("s", std::string(1025, 'a'))->adapter_info);
  // Two creates with identical inputs still get different epochs, so the epoch is generated for
  // each account; it is 32 hex digits.
  auto a = *SessionUsage::create("s", std::nullopt);
  auto b = *SessionUsage::create("s", std::nullopt);
  EXPECT_NE(a.session_epoch, b.session_epoch);
  EXPECT_TRUE(reda_vovu_zira::acp::record::is_hex(a.session_epoch, 32));
}

// Only valid_update is exercised here. The cases require used and size to be non-negative
// integers: UINT64_MAX with size 0 passes, while 5.0, -1 and the text "100" fail. sessionUpdate
// must be usage_update, and unknown keys are allowed. cost may be null or an object with a number
// amount, either a fraction or an integer, and a currency of 1..32 characters; an empty object,
// text or an array fails.
TEST(SessionUsage, AcceptedUpdates) {
  Json with_cost = update();
  struct Case {
    const char* name;
    Json value;
    bool ok;
  };
  auto costed = [](Json cost) {
    Json u = update();
    u["cost"] = std::move(cost);
    return u;
  };
  Json without_used = update();
  without_used.erase("used");
  Json other_kind = update();
  other_kind["sessionUpdate"] = "agent_message_chunk";
  Json extra = update();
  extra["other"] = {1, 2};
  std::vector<Case> cases = {
      {"plain", update(), true},
      {"largest", update(Json(UINT64_MAX), 0), true},
      {"fraction", update(5.0), false},
      {"negative", update(-1), false},
      {"missing used", without_used, false},
      {"size as text", update(5, "100"), false},
      {"other kind", other_kind, false},
      {"extra keys kept", extra, true},
      {"cost null", costed(nullptr), true},
      {"cost fraction", costed({{"amount", 0.25}, {"currency", "USD"}}), true},
      {"cost integer", costed({{"amount", 3}, {"currency", "USD"}}), true},
      {"cost empty", costed(Json::object()), false},
      {"currency empty", costed({{"amount", 1}, {"currency", ""}}), false},
      {"currency long", costed({{"amount", 1}, {"currency", std::string(33, 'C')}}), false},
      {"currency at bound", costed({{"amount", 1}, {"currency", std::string(32, 'C')}}), true},
      {"cost text", costed("1 USD"), false},
      {"cost array", costed(Json::array({1})), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::valid_update(c.value), c.ok) << c.name;
}

// Each successful observe stores a fresh report with a new 32-hex report_id, a positive timestamp,
// the fixed source and scope, and the given result id. A second call replaces the whole report, so
// passing nullopt clears the earlier result id instead of keeping it.
TEST(SessionUsage, ObserveReplacesOrDropsTheReport) {
  auto u = *SessionUsage::create("s", "adapter 1");
  ASSERT_TRUE(u.observe(update(), std::string(32, 'a')).ok());
  ASSERT_TRUE(u.usage_report);
  const auto& r = *u.usage_report;
  EXPECT_TRUE(reda_vovu_zira::acp::record::is_hex(r.report_id, 32));
  EXPECT_GT(r.observed_at_ms, 0u);
  EXPECT_EQ(r.source, "session/update");
  EXPECT_EQ(r.scope, "session");
  EXPECT_EQ(r.source_result_id, std::string(32, 'a'));
  EXPECT_EQ(r.update, update());
  auto first_id = r.report_id;
  ASSERT_TRUE(u.observe(update(6), std::nullopt).ok());
  EXPECT_NE(u.usage_report->report_id, first_id);
  EXPECT_FALSE(u.usage_report->source_result_id);

  // A refused update leaves no report at all.
  auto refused = u.observe(update(5.0), std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "acp_usage_invalid: usage_update is malformed or exceeds its 15 KiB bound");
  EXPECT_FALSE(u.usage_report);
  // With the report dropped, project writes no usage_report key at all.
  Json projected = Json::object();
  u.project(projected);
  EXPECT_FALSE(projected.contains("usage_report"));

  // The update's own bound: exactly 15360 bytes of compact text pass, one more is refused.
  auto padded = [](std::size_t total) {
    Json v = update();
    v["pad"] = "";
    v["pad"] = std::string(total - reda_vovu_zira::json::compact(v).size(), 'x');
    return v;
  };
  auto small = *SessionUsage::create("s", std::nullopt);
  ASSERT_EQ(reda_vovu_zira::json::compact(padded(15360)).size(), 15360u);
  EXPECT_TRUE(small.observe(padded(15360), std::nullopt).ok());
  EXPECT_EQ(small.observe(padded(15361), std::nullopt).error(),
            "acp_usage_invalid: usage_update is malformed or exceeds its 15 KiB bound");
  // Within its own bound, but the whole account passes 16384 bytes.
  auto wide = *SessionUsage::create(std::string(256, 's'), std::string(1024, 'a'));
  EXPECT_EQ(wide.observe(padded(15360), std::nullopt).error(),
            "acp_usage_invalid: observation metadata exceeds 16 KiB");
  // A refusal under the account bound also leaves no report, just as a malformed update does.
  EXPECT_FALSE(wide.usage_report);
  // A result id that is not 32 hexadecimal digits makes the account invalid too.
  EXPECT_EQ(small.observe(update(), "short").error(), "acp_usage_invalid: observation metadata exceeds 16 KiB");
}

// to_json writes only the fields that are set, in the order session_id then session_epoch. project
// keeps the target's own keys and overwrites session_id where it already stands, right after
// state. It then adds usage_protocol 1 and the epoch after it, so the insertion order of Json
// shows in the dump.
TEST(SessionUsage, JsonFormsAndProjection) {
  auto u = *SessionUsage::create("s", std::nullopt);
  EXPECT_EQ(u.to_json().dump(), R"({"session_id":"s","session_epoch":")" + u.session_epoch + R"("})");
  Json target = Json{{"state", "finished"}, {"session_id", "old"}};
  u.project(target);
  EXPECT_EQ(target.dump(), R"({"state":"finished","session_id":"s","usage_protocol":1,"session_epoch":")" +
                               u.session_epoch + R"("})");

  // With model, adapter_info and a report all set, the projected result reads back through
  // from_json into an account equal to u. The unrelated keys state, text and tool_checkpoint are
  // ignored on the way back.
  u.model = "m";
  u.adapter_info = "a 1";
  ASSERT_TRUE(u.observe(update(), std::string(32, 'b')).ok());
  Json result = Json{{"state", "finished"}, {"text", "hi"}, {"tool_checkpoint", Json::object()}};
  u.project(result);
  auto back = SessionUsage::from_json(result);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, u);
  // The report's JSON starts with report_id and keeps source, scope and source_result_id next to
  // each other, in that order.
  auto report_text = u.usage_report->to_json().dump();
  EXPECT_TRUE(report_text.starts_with(R"({"report_id":")")) << report_text;
  EXPECT_NE(report_text.find(R"("source":"session/update","scope":"session","source_result_id":")"),
            std::string::npos);
}

// parse accepts unknown keys and null for optional fields, but refuses duplicate keys, missing
// required fields and wrong value kinds. It also reads a positional array, in which a one-element
// array is refused while four elements, session_id, epoch, model and adapter_info, are accepted.
TEST(SessionUsage, ReadingRules) {
  const std::string epoch = std::string(32, 'A');
  auto read = [](const std::string& text) { return SessionUsage::parse(text); };
  auto lenient = read(R"({"session_id":"s","session_epoch":")" + epoch + R"(","model":null,"other":[1]})");
  ASSERT_TRUE(lenient.ok()) << lenient.error();
  EXPECT_FALSE(lenient->model);
  EXPECT_TRUE(lenient->valid());
  EXPECT_EQ(read(R"({"session_id":"s","session_id":"t","session_epoch":")" + epoch + R"("})").error(),
            "duplicate field `session_id`");
  EXPECT_EQ(read(R"({"session_id":"s"})").error(), "missing field `session_epoch`");
  EXPECT_EQ(read(R"("s")").error(), R"(invalid type: string "s", expected struct SessionUsage)");
  EXPECT_EQ(read(R"(["s"])").error(), "invalid length 1, expected struct SessionUsage with 5 elements");
  auto positional = read(R"(["s",")" + epoch + R"(",null,"a 1"])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->adapter_info, "a 1");
  EXPECT_EQ(read(R"({"session_id":5,"session_epoch":")" + epoch + R"("})").error(),
            "invalid type: integer `5`, expected a string");
  // Kinds only: an empty model reads and is then not valid.
  auto empty_model = read(R"({"session_id":"s","session_epoch":")" + epoch + R"(","model":""})");
  ASSERT_TRUE(empty_model.ok());
  EXPECT_FALSE(empty_model->valid());

  // report_head carries every report field except source_result_id and update. A missing update is
  // an error, but update null reads, and an account holding such a report is not valid. In the
  // positional form a report needs six elements, with source_result_id null at position five.
  const std::string report_head =
      R"({"report_id":")" + epoch + R"(","observed_at_ms":5,"source":"session/update","scope":"session")";
  EXPECT_EQ(usage::UsageReport::from_json(*reda_vovu_zira::json::parse(report_head + "}")).error(),
            "missing field `update`");
  auto null_update = usage::UsageReport::from_json(*reda_vovu_zira::json::parse(report_head + R"(,"update":null})"));
  ASSERT_TRUE(null_update.ok());
  SessionUsage holder = *lenient;
  holder.usage_report = *null_update;
  EXPECT_FALSE(holder.valid());
  EXPECT_EQ(usage::UsageReport::from_json(*reda_vovu_zira::json::parse(
                                              R"([")" + epoch + R"(",5,"session/update","session",{}])"))
                .error(),
            "invalid length 5, expected struct UsageReport with 6 elements");
  auto six = usage::UsageReport::from_json(
      *reda_vovu_zira::json::parse(R"([")" + epoch + R"(",5,"session/update","session",null,{}])"));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_FALSE(six->source_result_id);
  // observed_at_ms is read as an unsigned 64-bit value, so a negative number is refused before any
  // other field is checked.
  EXPECT_EQ(usage::UsageReport::from_json(*reda_vovu_zira::json::parse(
                                              R"({"report_id":"r","observed_at_ms":-1,"source":"x","scope":"y","update":1})"))
                .error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(R"({"session_id":"s","session_epoch":")" + epoch + R"(","usage_report":"x"})").error(),
            R"(invalid type: string "x", expected struct UsageReport)");
}

}  // namespace

}  // namespace session_usage_test
