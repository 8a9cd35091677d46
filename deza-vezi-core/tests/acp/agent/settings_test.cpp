// Session settings without an agent: the confirmation rules of an option
// change (each byte-length edge of the adapter rules, only the first element
// with the id judged), the applied record's observe/record/replay order, and
// the resumed configuration of a loaded session.
#include <gtest/gtest.h>

#include "acp/agent/config.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/settings.hpp"

namespace agent_settings_test {

namespace agent = reda_vovu_zira::acp::agent;
namespace types = reda_vovu_zira::acp::types;
using reda_vovu_zira::json::Json;
using reda_vovu_zira::acp::session::SessionConfig;

// Builds a "select" option whose choices use each value as both "value" and "name". The adapter
// rules look for the reported currentValue among these choices, so leaving a value out of `values`
// makes that rule fail.
Json select_option(const std::string& id, const std::string& category, const std::string& current,
                   std::vector<std::string> values) {
  Json choices = Json::array();
  for (auto& v : values) choices.push_back(Json{{"value", v}, {"name", v}});
  return Json{{"id", id}, {"type", "select"}, {"category", category}, {"currentValue", current}, {"options", choices}};
}

// Wraps one option as the sole element of "configOptions", which is the shape of answer that
// confirmed_value reads.
Json answer_with(Json option) { return Json{{"configOptions", Json::array({std::move(option)})}}; }

// One row of the confirmation table. `confirmed` holds the value expected back, or none when the
// change must be reported as unconfirmed.
struct ConfirmCase {
  const char* name;
  // With none, neither adapter rule can apply. "x 1" in the generic rows matches neither rule
  // either, so only plain equality can confirm.
  std::optional<std::string> adapter;
  std::string config_id;
  // The change as requested. Its "value" member is what gets compared, and extra members such as
  // "type" do not stop a match.
  Json requested;
  Json answer;
  std::optional<Json> confirmed;  // none: unconfirmed
};

TEST(AcpAgentSettings, ConfirmationRules) {
  // The first 38 bytes of this string are the package name plus its trailing space. The "exactly
  // 38 bytes" row shows that this prefix alone is enough for the model rule.
  const std::string claude = "@agentclientprotocol/claude-agent-acp 0.5.1";
  const std::string model = "claude-sonnet-4-5";
  // Edges traced by the rows. The thinking rule needs an adapter of at least the 14 bytes "Kimi
  // Code CLI " (13 fails), config id "thinking", category thought_level, and "high" listed. The
  // model rule needs a base of at least the 7 bytes "claude-" before "[1m]", so "claude[1m]" (6)
  // and "[1m]" alone both fail.
  const std::vector<ConfirmCase> cases = {
      {"equal value", "x 1", "effort", Json{{"value", "low"}}, answer_with(Json{{"id", "effort"}, {"currentValue", "low"}}),
       Json("low")},
      {"equal boolean with type", "x 1", "fast", Json{{"type", "boolean"}, {"value", true}},
       answer_with(Json{{"id", "fast"}, {"currentValue", true}}), Json(true)},
      {"different value", "x 1", "effort", Json{{"value", "low"}},
       answer_with(Json{{"id", "effort"}, {"currentValue", "high"}}), std::nullopt},
      {"no configOptions", "x 1", "effort", Json{{"value", "low"}}, Json::object(), std::nullopt},
      {"configOptions not an array", "x 1", "effort", Json{{"value", "low"}}, Json{{"configOptions", Json::object()}},
       std::nullopt},
      {"empty configOptions", "x 1", "effort", Json{{"value", "low"}}, Json{{"configOptions", Json::array()}},
       std::nullopt},
      {"option missing", "x 1", "effort", Json{{"value", "low"}},
       answer_with(Json{{"id", "other"}, {"currentValue", "low"}}), std::nullopt},
      {"no currentValue", "x 1", "effort", Json{{"value", "low"}}, answer_with(Json{{"id", "effort"}}), std::nullopt},
      {"only the first element is judged", "x 1", "effort", Json{{"value", "low"}},
       Json{{"configOptions", Json::array({Json{{"id", "effort"}, {"currentValue", "high"}},
                                           Json{{"id", "effort"}, {"currentValue", "low"}}})}},
       std::nullopt},
      // Kimi: "thinking" on is reported as the select "high" of category thought_level.
      {"kimi rule", "Kimi Code CLI 1.0", "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "thought_level", "high", {"low", "high"})), Json("high")},
      {"kimi rule, adapter of exactly 14 bytes", "Kimi Code CLI ", "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "thought_level", "high", {"high"})), Json("high")},
      {"kimi rule, adapter of 13 bytes", "Kimi Code CLI", "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "thought_level", "high", {"high"})), std::nullopt},
      {"kimi rule, other config id", "Kimi Code CLI 1.0", "thought", Json{{"value", "on"}},
       answer_with(select_option("thought", "thought_level", "high", {"high"})), std::nullopt},
      {"kimi rule, high not listed", "Kimi Code CLI 1.0", "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "thought_level", "high", {"low"})), std::nullopt},
      {"kimi rule, wrong category", "Kimi Code CLI 1.0", "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "model", "high", {"high"})), std::nullopt},
      {"kimi rule, no adapter", std::nullopt, "thinking", Json{{"value", "on"}},
       answer_with(select_option("thinking", "thought_level", "high", {"high"})), std::nullopt},
      // Claude: a model id with "[1m]" is reported without it.
      {"model rule", claude, "model", Json{{"value", model + "[1m]"}},
       answer_with(select_option("model", "model", model, {"default", model})), Json(model)},
      {"model rule, adapter of exactly 38 bytes", "@agentclientprotocol/claude-agent-acp ", "model",
       Json{{"value", model + "[1m]"}}, answer_with(select_option("model", "model", model, {model})), Json(model)},
      {"model rule, package name alone", "@agentclientprotocol/claude-agent-acp", "model",
       Json{{"value", model + "[1m]"}}, answer_with(select_option("model", "model", model, {model})), std::nullopt},
      {"model rule, base of exactly 7 bytes", claude, "model", Json{{"value", "claude-[1m]"}},
       answer_with(select_option("model", "model", "claude-", {"claude-"})), Json("claude-")},
      {"model rule, base of 6 bytes", claude, "model", Json{{"value", "claude[1m]"}},
       answer_with(select_option("model", "model", "claude", {"claude"})), std::nullopt},
      {"model rule, not a claude model", claude, "model", Json{{"value", "gpt-5-codex[1m]"}},
       answer_with(select_option("model", "model", "gpt-5-codex", {"gpt-5-codex"})), std::nullopt},
      {"model rule, current value not listed", claude, "model", Json{{"value", model + "[1m]"}},
       answer_with(select_option("model", "model", model, {"default"})), std::nullopt},
      {"model rule, suffix alone", claude, "model", Json{{"value", "[1m]"}},
       answer_with(select_option("model", "model", "", {""})), std::nullopt},
      {"model rule, other config id", claude, "models", Json{{"value", model + "[1m]"}},
       answer_with(select_option("models", "model", model, {model})), std::nullopt},
  };
  // SCOPED_TRACE tags every failure with the row's name, so a broken edge can be found in the long
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent::config::confirmed_value(c.adapter, c.config_id, c.requested, c.answer);
    if (c.confirmed) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.confirmed);
    } else {
      ASSERT_FALSE(got.ok());
      // The same error code is expected for every kind of refusal, with only the config id
      // appended. Callers therefore cannot tell which rule failed.
      EXPECT_EQ(got.error(), "acp_session_config_unconfirmed: agent did not confirm " + c.config_id);
    }
  }
}

TEST(AcpAgentSettings, ObserveRecordAndReplayOrder) {
  // `mode` holds the current mode id, and `options` maps each option id to an object that wraps
  // its value as {"value": ...}.
  agent::Applied applied;
  // Nothing reported: nothing changes.
  applied.mode = "plan";
  applied.options["x"] = Json{{"value", 1}};
  // A default SessionConfig carries neither an option list nor modes, and both earlier values
  // survive.
  applied.observe(SessionConfig{});
  EXPECT_EQ(applied.mode, "plan");
  EXPECT_EQ(applied.options.size(), 1u);
  // An empty option list empties the map; a mode without a string id is ignored.
  applied.observe(SessionConfig{Json::array(), Json{{"currentModeId", 3}}});
  EXPECT_EQ(applied.mode, "plan");
  EXPECT_TRUE(applied.options.empty());
  // Elements without a string id or a currentValue are skipped; a later id wins.
  applied.observe(SessionConfig{
      Json::parse(R"([{"id":"z","currentValue":null},{"id":5,"currentValue":1},{"id":"y"},
                      {"id":"a","currentValue":"first"},{"id":"a","currentValue":"second"}])"),
      Json{{"currentModeId", "code"}}});
  EXPECT_EQ(applied.mode, "code");
  EXPECT_EQ(applied.options.size(), 2u);
  EXPECT_EQ(applied.options["a"], (Json{{"value", "second"}}));
  EXPECT_EQ(applied.options["z"], (Json{{"value", nullptr}}));

  // record keeps the option object exactly as given, including "type", and set_mode replaces the
  // observed mode "code" with "ask".
  applied.record(types::ConfigChange::set_option("model", Json{{"value", "m"}}));
  applied.record(types::ConfigChange::set_option("fast", Json{{"type", "boolean"}, {"value", true}}));
  applied.record(types::ConfigChange::set_mode("ask"));
  // changes() orders the replay as the mode first, then "model", then the other ids in ascending
  // order. Here that gives a, fast, z.
  auto changes = applied.changes();
  std::vector<std::string> order;
  for (const auto& c : changes) order.push_back(c.label());
  // The mode first, then "model", then the rest in ascending id order.
  EXPECT_EQ(order, (std::vector<std::string>{"mode", "model", "a", "fast", "z"}));
  // A mode change carries its mode id in `id`, while option changes carry their stored object in
  // `object`.
  EXPECT_EQ(changes[0].id, "ask");
  EXPECT_EQ(changes[3].object, (Json{{"type", "boolean"}, {"value", true}}));
}

TEST(AcpAgentSettings, ResumedConfigTakesPresentMembers) {
  // The stored config that resumed_config falls back to.
  SessionConfig stored{Json::array({Json{{"id", "old"}}}), Json{{"currentModeId", "old"}}};
  struct Case {
    const char* name;
    Json answer;
    SessionConfig expected;
  };
  // A member that is absent or null keeps its stored value. A present member replaces it even when
  // empty. An answer that is not an object keeps the whole stored config.
  const std::vector<Case> cases = {
      {"empty answer", Json::object(), stored},
      {"null options, present modes", Json{{"configOptions", nullptr}, {"modes", Json{{"currentModeId", "new"}}}},
       SessionConfig{stored.config_options, Json{{"currentModeId", "new"}}}},
      {"both present", Json{{"configOptions", Json::array()}, {"modes", Json::object()}},
       SessionConfig{Json::array(), Json::object()}},
      {"not an object", Json(7), stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::settings::resumed_config(c.answer, stored), c.expected);
  }
}

}  // namespace agent_settings_test
