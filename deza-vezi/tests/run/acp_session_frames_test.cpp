// The session and settings frames through a real `deza-vezi run` and the SDK
// test agent: exact replies in key order, the refusals of every request key,
// and what the agent received for each frame, read from its own log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp_frames_support.hpp"

namespace {
namespace acp_session_frames_test {

using namespace acp_frames_support;
using testkit::Service;

// Bearer token written into the profile in SetUp and handed to the node as DEZA_VEZI_TOKEN, so the
// node's link is accepted by the service.
constexpr const char* kToken = "test-token";
// The config options the test agent advertises: one select option "model" currently "fast". The
// tests parse this same text to build the replies they expect, so editing it changes both the
// agent and the expectations.
const char* const kOptions =
    R"J([{"id":"model","name":"Model","type":"select","currentValue":"fast","options":[{"value":"fast","name":"Fast"},{"value":"slow","name":"Slow"}]}])J";
// The agent's modes, currently "ask". ProbeOpenReadChangeAndClose switches the mode to "code" and
// reads it back.
const char* const kModes =
    R"J({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})J";

// Each test gets a fresh service, temp dir, profile with the one SDK agent a1, node process and
// link. All of them are built in SetUp, so a test body can assume a1 is already running.
class AcpSessionFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Agent environment in the profile's inline-table syntax. The log path is double-quoted, while
    // the JSON values sit in single-quoted literal strings because they contain double quotes.
    // ACP_TEST_SESSION_CLOSE lets the agent accept session/close, which the probe and close steps
    // count. Whatever extra_env returns is pasted directly after the last quote, so an override
    // must begin with its own ", " separator.
    const std::string env = "ACP_TEST_LOG = \"" + (work_.path() / "agent.log").string() +
                            "\", ACP_TEST_SESSION_CLOSE = \"1\", ACP_TEST_CONFIG_OPTIONS = '" + kOptions +
                            "', ACP_TEST_MODES = '" + kModes + "'" + extra_env();
    // The profile must exist before the node, which is started from it, and the token is stored
    // before the node launches.
    profile_.emplace(service_, "acp_enabled = true\n" + sdk_agent("a1", work_.path(), env));
    profile_->store_token(kToken, "stamp-1");
    node_.emplace(*profile_, std::vector<std::string>{"DEZA_VEZI_TOKEN=" + std::string(kToken)});
    // Waits for connection index 0, the node's first link to the service. Without it there is no
    // id to build link_ from.
    auto conn = service_.wait_connection(0, kStateLimit);
    ASSERT_TRUE(conn) << node_->log();
    link_.emplace(service_, conn->id);
    // The agent is started asynchronously by the node, so this polls until a1 reports running.
    // Frames sent earlier could get "no such ACP agent running".
    ASSERT_TRUE(eventually([&] { return agent_running(*profile_, "a1"); })) << node_->log();
  }
  // Prints the node's log only for failed tests, keeping passing runs quiet.
  void TearDown() override {
    if (HasFailure() && node_) std::fprintf(stderr, "node log:\n%s\n", node_->log().c_str());
  }
  // Hook for derived fixtures to add agent environment entries. Here it adds nothing.
  virtual std::string extra_env() const { return {}; }
  // Entries the agent logged for one ACP method, read from agent.log in the work dir.
  std::vector<json::Json> received(const std::string& method) const {
    return agent_log(work_.path() / "agent.log", method);
  }

  // The "acp_session"/"acp_config" reply for conversation `conv` of a1.
  static std::string settings_reply(const std::string& action, const std::string& rid, const std::string& conv,
                                    const std::string& session, const json::Json& options, const json::Json& modes) {
    // Built key by key because replies are compared as dumped text, so this insertion order is
    // exactly the order the node must send.
    json::Json r{{"action", action}, {"request_id", rid}, {"agent", "a1"}, {"conversation_id", conv},
                 {"result_protocol", 1}, {"usage_protocol", 1}, {"admission_protocol", 1},
                 {"attachment_protocol", 1}, {"replay_protocol", 1}, {"session_id", session}};
    // A null options or modes argument leaves its key out of the reply entirely rather than
    // sending null.
    if (!options.is_null()) r["config_options"] = options;
    if (!modes.is_null()) r["modes"] = modes;
    return r.dump();
  }

  // Declaration order matters for teardown: link_, node_ and profile_ are destroyed before work_
  // and service_.
  Service service_;
  testkit::TempDir work_;
  // Optional so that SetUp can construct them in dependency order after the service and temp dir
  // exist.
  std::optional<Profile> profile_;
  std::optional<Node> node_;
  std::optional<Link> link_;
};

// The agent's SDK reorders what it logs: compare members, not their order.
nlohmann::json same(const json::Json& v) { return nlohmann::json::parse(v.dump()); }

// Walks one conversation through its whole life: probe, open, repeated open, set mode and option,
// read, close, and a second close.
TEST_F(AcpSessionFrames, ProbeOpenReadChangeAndClose) {
  const json::Json options = json::Json::parse(kOptions);
  const json::Json modes = json::Json::parse(kModes);
  // Nothing open yet.
  EXPECT_EQ(link_->ask({{"type", "acp_config_get"}, {"request_id", "g0"}, {"agent", "a1"}, {"conversation_id", "c1"}},
                       "acp_config"),
            fail_text("acp_config", "g0", "no session is open for this conversation", "acp_session_missing"));
  // The first options frame probes, the second answers from what the probe reported.
  const std::string offered = json::Json{{"action", "acp_config_options"}, {"request_id", "p1"}, {"agent", "a1"},
                                         {"config_options", options}, {"modes", modes}, {"probed", true}}
                                  .dump();
  // The numeric conversation_id is not refused here, and the reply carries no conversation_id at
  // all: options are per agent. This first request makes the node open and close a throwaway
  // session (sess-1) to learn them, hence probed=true.
  EXPECT_EQ(link_->ask({{"type", "acp_config_options"}, {"request_id", "p1"}, {"agent", "a1"}, {"conversation_id", 5}},
                       "acp_config_options"),
            offered);
  ASSERT_EQ(received("session/new").size(), 1u);
  ASSERT_EQ(received("session/close").size(), 1u);
  // The probe closes its own session, so the conversation opened later gets the agent's next id,
  // sess-2.
  EXPECT_EQ(received("session/close")[0]["params"]["sessionId"], "sess-1");
  json::Json again = json::Json::parse(offered);
  again["request_id"] = "p2";
  // The second answer comes from what the probe reported: same options and modes, probed=false,
  // and no new session/new (checked below).
  again["probed"] = false;
  EXPECT_EQ(link_->ask({{"type", "acp_config_options"}, {"request_id", "p2"}, {"agent", "a1"}}, "acp_config_options"),
            again.dump());
  EXPECT_EQ(received("session/new").size(), 1u);

  // Open, with an http MCP server; blank purpose counts as none.
  const json::Json http = {{"type", "http"}, {"name", "docs"}, {"url", "http://127.0.0.1:9/mcp"},
                           {"headers", json::Json::array({{{"name", "Authorization"}, {"value", "Bearer x"}}})}};
  // The reply includes the session's options and modes, as read from the agent at open time.
  EXPECT_EQ(link_->ask({{"type", "acp_session_open"}, {"request_id", "o1"}, {"agent", "a1"}, {"conversation_id", "c1"},
                        {"mcp_servers", {http}}, {"purpose", "   "}, {"additional_directories", json::Json::array()}},
                       "acp_session"),
            settings_reply("acp_session", "o1", "c1", "sess-2", options, modes));
  auto opened = received("session/new");
  ASSERT_EQ(opened.size(), 2u);
  // No cwd was given, so the session is opened in the agent's configured directory.
  EXPECT_EQ(opened[1]["params"]["cwd"], work_.path().string());
  // Compared through same() because the agent's log may reorder object members.
  EXPECT_EQ(same(opened[1]["params"]["mcpServers"]), same(json::Json::array({http})));
  EXPECT_EQ(node_->log().find("Bearer x"), std::string::npos) << "headers are never logged";
  // A second open finds the session; its options are not applied.
  EXPECT_EQ(link_->ask({{"type", "acp_session_open"}, {"request_id", "o2"}, {"agent", "a1"}, {"conversation_id", "c1"},
                        {"cwd", "/"}},
                       "acp_session"),
            settings_reply("acp_session", "o2", "c1", "sess-2", options, modes));
  // Still two session/new calls: the second open reused sess-2 and ignored its cwd "/".
  EXPECT_EQ(received("session/new").size(), 2u);

  // The mode, then an option; each confirmed by the agent and read back.
  json::Json coded = modes;
  coded["currentModeId"] = "code";
  // config_id without a value is not applied. Only the mode changes, so the reply still shows
  // "model" at "fast".
  EXPECT_EQ(link_->ask({{"type", "acp_config_set"}, {"request_id", "s1"}, {"agent", "a1"}, {"conversation_id", "c1"},
                        {"mode_id", "code"}, {"config_id", "model"}},
                       "acp_config"),
            settings_reply("acp_config", "s1", "c1", "sess-2", options, coded));
  json::Json slow = options;
  slow[0]["currentValue"] = "slow";
  // A non-string mode_id is ignored rather than refused. The option moves to "slow" while the mode
  // stays "code".
  EXPECT_EQ(link_->ask({{"type", "acp_config_set"}, {"request_id", "s2"}, {"agent", "a1"}, {"conversation_id", "c1"},
                        {"mode_id", 7}, {"config_id", "model"}, {"value", "slow"}},
                       "acp_config"),
            settings_reply("acp_config", "s2", "c1", "sess-2", slow, coded));
  EXPECT_EQ(same(received("session/set_mode").at(0)["params"]), same({{"sessionId", "sess-2"}, {"modeId", "code"}}));
  EXPECT_EQ(same(received("session/set_config_option").at(0)["params"]),
            same({{"sessionId", "sess-2"}, {"configId", "model"}, {"value", "slow"}}));
  // A plain get returns the state left by both sets, with no further call to the agent needed.
  EXPECT_EQ(link_->ask({{"type", "acp_config_get"}, {"request_id", "g1"}, {"agent", "a1"}, {"conversation_id", "c1"}},
                       "acp_config"),
            settings_reply("acp_config", "g1", "c1", "sess-2", slow, coded));

  // Closed once; a second close finds nothing.
  const json::Json close = {{"type", "acp_session_close"}, {"request_id", "x1"}, {"agent", "a1"},
                            {"conversation_id", "c1"}};
  // Closing sends session/close to the agent, making two in all with the probe's.
  EXPECT_EQ(link_->ask(close, "acp_session_closed"),
            R"({"action":"acp_session_closed","request_id":"x1","agent":"a1","conversation_id":"c1","closed":true})");
  EXPECT_EQ(received("session/close").size(), 2u);
  json::Json close2 = close;
  close2["request_id"] = "x2";
  // A close with nothing open is not an error; it answers closed=false.
  EXPECT_EQ(link_->ask(close2, "acp_session_closed"),
            R"({"action":"acp_session_closed","request_id":"x2","agent":"a1","conversation_id":"c1","closed":false})");
  EXPECT_EQ(link_->ask({{"type", "acp_config_get"}, {"request_id", "g2"}, {"agent", "a1"}, {"conversation_id", "c1"}},
                       "acp_config"),
            fail_text("acp_config", "g2", "no session is open for this conversation", "acp_session_missing"));
}

// Sends each malformed or unanswerable frame once, checking the exact failure text and code, then
// checks that no frame was answered twice and that frames without a string request_id get no
// answer.
TEST_F(AcpSessionFrames, EveryRefusalAnswersOnceWithItsCode) {
  struct Case {
    json::Json frame;
    std::string action;
    std::string error;
    std::string code;
  };
  // Builds a frame from a valid base and the overrides in extra. A null override removes the key,
  // and any other value replaces or adds it.
  auto f = [](const char* type, json::Json extra) {
    json::Json out{{"type", type}, {"request_id", "r"}, {"agent", "a1"}, {"conversation_id", "c"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null()) out.erase(it.key());
      else out[it.key()] = *it;
    }
    return out;
  };
  // The conversation id the node reserves for its own probe session. It is refused by every
  // session and config frame.
  const std::string reserved = "conversation id 'deza-vezi:config-probe' is reserved for the node";
  const std::string missing_agent = "no agent id in the request";
  const std::string missing_conv = "no conversation id in the request";
  // A non-string agent or conversation id counts as missing. The "gone" cases with bad keys show
  // that keys are validated before the agent lookup.
  const std::vector<Case> cases = {
      {f("acp_session_open", {{"agent", nullptr}}), "acp_session", missing_agent, "acp_agent_missing"},
      {f("acp_session_open", {{"agent", 1}}), "acp_session", missing_agent, "acp_agent_missing"},
      {f("acp_session_close", {{"conversation_id", 2.5}}), "acp_session_closed", missing_conv,
       "acp_conversation_missing"},
      {f("acp_config_get", {{"conversation_id", json::Json::array()}}), "acp_config", missing_conv,
       "acp_conversation_missing"},
      {f("acp_config_set", {{"agent", -1}}), "acp_config", missing_agent, "acp_agent_missing"},
      {f("acp_config_options", {{"agent", nullptr}}), "acp_config_options", missing_agent, "acp_agent_missing"},
      {f("acp_session_open", {{"conversation_id", "deza-vezi:config-probe"}}), "acp_session", reserved,
       "acp_config_invalid"},
      {f("acp_session_close", {{"conversation_id", "deza-vezi:config-probe"}}), "acp_session_closed", reserved,
       "acp_config_invalid"},
      {f("acp_config_get", {{"conversation_id", "deza-vezi:config-probe"}}), "acp_config", reserved,
       "acp_config_invalid"},
      {f("acp_config_set", {{"conversation_id", "deza-vezi:config-probe"}, {"mode_id", "x"}}), "acp_config", reserved,
       "acp_config_invalid"},
      // The keys are read before the agent is looked up.
      {f("acp_session_open", {{"agent", "gone"}, {"cwd", 5}}), "acp_session", "cwd must be a path",
       "acp_config_invalid"},
      {f("acp_session_open", {{"mcp_servers", {{{"name", "x"}, {"command", "/bin/sh"}}}}}), "acp_session",
       "mcp server 0 runs a command on this machine; only http and sse servers can be given", "acp_config_invalid"},
      {f("acp_session_open", {{"additional_directories", "/tmp"}}), "acp_session",
       "additional_directories must be an array of paths", "acp_config_invalid"},
      {f("acp_config_set", {{"agent", "gone"}}), "acp_config", "neither config_id nor mode_id in the request",
       "acp_config_invalid"},
      {f("acp_config_set", {{"config_id", "model"}, {"value", 3}}), "acp_config",
       "no usable value for config option 'model'", "acp_config_invalid"},
      {f("acp_config_set", {{"config_id", "model"}, {"value", {{"value", "slow"}, {"sessionId", "other"}}}}),
       "acp_config", "the value of config option 'model' may not carry sessionId or configId", "acp_config_invalid"},
      // An agent that is not running: the lookup's text, no code.
      {f("acp_session_open", {{"agent", "gone"}}), "acp_session", "no such ACP agent running: gone", ""},
      {f("acp_session_close", {{"agent", "gone"}}), "acp_session_closed", "no such ACP agent running: gone", ""},
      {f("acp_config_get", {{"agent", "gone"}}), "acp_config", "no such ACP agent running: gone", ""},
      {f("acp_config_set", {{"agent", "gone"}, {"mode_id", "m"}}), "acp_config", "no such ACP agent running: gone",
       ""},
      {f("acp_config_options", {{"agent", "gone"}}), "acp_config_options", "no such ACP agent running: gone", ""},
      // A session the agent never opened for the conversation.
      {f("acp_config_set", {{"mode_id", "code"}}), "acp_config", "no session is open for this conversation",
       "acp_session_missing"},
  };
  // Refusals for the turn-state and ack frames. These codes appear both as the error text's prefix
  // and as the separate code.
  const std::string together = "acp_replay_invalid: result_id and generation required together";
  // The generation 18446744073709551616.0 is 2^64, just beyond the unsigned 64-bit range, so it
  // does not count as a generation.
  const std::vector<Case> turn_cases = {
      {f("acp_turn_state", {{"agent", nullptr}, {"replay_protocol", 1}}), "acp_turn_state", missing_agent,
       "acp_agent_missing"},
      {f("acp_turn_ack", {{"conversation_id", nullptr}}), "acp_turn_ack", missing_conv, "acp_conversation_missing"},
      {f("acp_turn_state", {{"turn_id", "t9"}}), "acp_turn_state",
       "acp_result_unavailable: unknown turn or retention window elapsed", "acp_result_unavailable"},
      {f("acp_turn_state", {{"replay_protocol", 1}, {"turn_id", 4}, {"after_sequence", 0}}), "acp_turn_state",
       "acp_replay_invalid: turn_id required", "acp_replay_invalid"},
      {f("acp_turn_state", {{"replay_protocol", 1}, {"turn_id", "t"}, {"after_sequence", -1}}), "acp_turn_state",
       "acp_replay_invalid: after_sequence required", "acp_replay_invalid"},
      {f("acp_turn_state", {{"replay_protocol", 1}, {"turn_id", "t"}, {"after_sequence", 0}, {"generation", 0}}),
       "acp_turn_state", together, "acp_replay_invalid"},
      {f("acp_turn_state", {{"replay_protocol", 1}, {"turn_id", "t"}, {"after_sequence", 0}}), "acp_turn_state",
       "acp_result_unavailable: replay identity is not retained", "acp_result_unavailable"},
      {f("acp_turn_ack", {{"result_id", "x"}}), "acp_turn_ack", "acp_turn_identity_invalid: ACK needs turn_id",
       "acp_turn_identity_invalid"},
      {f("acp_turn_ack", {{"turn_id", "t"}, {"generation", 1}}), "acp_turn_ack",
       "acp_turn_identity_invalid: ACK needs result_id", "acp_turn_identity_invalid"},
      {f("acp_turn_ack", {{"turn_id", "t"}, {"result_id", "x"}, {"generation", 18446744073709551616.0}}),
       "acp_turn_ack", "acp_turn_identity_invalid: ACK needs generation", "acp_turn_identity_invalid"},
      {f("acp_turn_ack", {{"turn_id", "t"}, {"result_id", "x"}, {"generation", 0}}), "acp_turn_ack",
       "acp_result_unavailable: ACK identity is not retained", "acp_result_unavailable"},
  };
  // Both lists use request id "r", which is what makes the exactly-once count below possible.
  for (const auto* list : {&cases, &turn_cases})
    for (const Case& c : *list)
      EXPECT_EQ(link_->ask(c.frame, c.action), fail_text(c.action, "r", c.error, c.code)) << c.frame.dump();
  // A state read of a conversation without turns: the idle answer, the
  // request's keys behind it; a turn id that is not text is ignored.
  EXPECT_EQ(link_->ask(f("acp_turn_state", {{"request_id", "i1"}, {"turn_id", 3}, {"claim", true}}), "acp_turn_state"),
            R"({"state":"idle","result_protocol":1,"retention_secs":86400,"action":"acp_turn_state",)"
            R"("request_id":"i1","agent":"a1","conversation_id":"c"})");
  // Each answered exactly once.
  std::size_t answers = 0;
  // Counts every frame the service received carrying request_id "r". The idle read above used "i1"
  // and is not counted.
  for (const auto& fr : service_.frames()) {
    auto j = fr.json();
    if (j && j->is_object() && j->value("request_id", json::Json()) == "r") ++answers;
  }
  // One answer per case. A duplicate reply for any refusal would push this above the total.
  EXPECT_EQ(answers, cases.size() + turn_cases.size());
  // No string request id: no answer at all, whatever else is wrong.
  std::vector<json::Json> silent;
  // Each type is paired with a missing, numeric, fractional, array or object request id, making 35
  // frames. Each frame also has a numeric agent, showing the missing id wins over any other fault.
  for (const char* type :
       {"acp_session_open", "acp_session_close", "acp_config_get", "acp_config_set", "acp_config_options",
        "acp_turn_state", "acp_turn_ack"})
    for (json::Json rid : {json::Json(), json::Json(7), json::Json(1.5), json::Json::array(), json::Json::object()}) {
      json::Json fr{{"type", type}, {"agent", 3}};
      // The null entry stands for a frame with no request_id key at all.
      if (!rid.is_null()) fr["request_id"] = rid;
      silent.push_back(fr);
    }
  EXPECT_TRUE(link_->silent(silent));
  // None of the refused frames reached the agent: no mode was set and no session was opened in
  // this test.
  EXPECT_TRUE(received("session/set_mode").empty());
  EXPECT_TRUE(received("session/new").empty());
}

}  // namespace acp_session_frames_test
}  // namespace
