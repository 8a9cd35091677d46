// Conversation turns through a real `deza-vezi run` and the SDK test agent:
// the streamed, numbered frames of a turn with tool calls and a permission
// round trip, a link lost mid-turn and the result read back, replayed page
// by page and acknowledged, cancels, repeats and the refusals of the
// request's own keys, with the "acp" records they leave in logs.jsonl.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "acp_frames_support.hpp"

namespace {
namespace acp_turn_frames_test {

using namespace acp_frames_support;
using testkit::Service;

constexpr const char* kToken = "test-token";

class AcpTurnFrames : public ::testing::Test {
 protected:
  // Starts the node with the agents' entries and waits until `first` runs.
  void start(const std::string& agents, const std::string& first) {
    profile_.emplace(service_, "acp_enabled = true\n" + agents);
    profile_->store_token(kToken, "stamp-1");
    node_.emplace(*profile_, std::vector<std::string>{"DEZA_VEZI_TOKEN=" + std::string(kToken)});
    auto conn = service_.wait_connection(0, kStateLimit);
    ASSERT_TRUE(conn) << node_->log();
    link_.emplace(service_, conn->id);
    ASSERT_TRUE(eventually([&] { return agent_running(*profile_, first); })) << node_->log();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    // How each link ended, as the service saw it.
    for (const auto& c : service_.connections())
      std::fprintf(stderr, "link %llu: %s %s\n", static_cast<unsigned long long>(c.id), c.end.c_str(),
                   c.peer_close_code ? std::to_string(*c.peer_close_code).c_str() : "");
    if (node_) std::fprintf(stderr, "node log:\n%s\n", node_->log().c_str());
  }
  // Opens the conversation's session, as a named conversation needs before its first turn.
  void open(const std::string& agent, const std::string& conversation) {
    auto opened = link_->ask({{"type", "acp_session_open"}, {"request_id", "open-" + conversation}, {"agent", agent},
                              {"conversation_id", conversation}},
                             "acp_session");
    ASSERT_NE(opened.find("\"session_id\""), std::string::npos) << opened;
  }
  std::string log_env() const { return "ACP_TEST_LOG = \"" + (work_.path() / "agent.log").string() + "\""; }
  std::vector<json::Json> received(const std::string& method) const {
    return agent_log(work_.path() / "agent.log", method);
  }
  // The frames of the service with this action and request id, in order.
  std::vector<json::Json> frames_of(const std::string& action, const std::string& rid) const {
    std::vector<json::Json> out;
    for (const auto& f : service_.frames()) {
      if (!f.is_action(action)) continue;
      auto j = f.json();
      if (j && j->value("request_id", json::Json()) == rid) out.push_back(*j);
    }
    return out;
  }
  // The final "acp_result" of a turn (done, failure or in flight) from record `from` on.
  std::optional<json::Json> final_of(const std::string& rid, std::size_t from = 0,
                                     std::chrono::milliseconds limit = kStateLimit) {
    auto f = service_.wait_frame(
        [&](const testkit::Frame& fr) {
          if (!fr.is_action("acp_result")) return false;
          auto j = fr.json();
          return j && j->value("request_id", json::Json()) == rid && !j->contains("session_update") &&
                 !j->contains("permission_request");
        },
        from, limit);
    if (!f) return std::nullopt;
    return f->json();
  }
  // The "acp" entries of logs.jsonl.
  std::vector<json::Json> acp_records() const {
    std::vector<json::Json> out;
    for (const auto& line : agent_log(*profile_ / "logs.jsonl"))
      if (line.value("kind", "") == "acp") out.push_back(line["entry"]);
    return out;
  }
  // The entry's text with its measured duration set to 0.
  static std::string entry_text(json::Json entry) {
    if (entry.contains("durationMs") && entry["durationMs"].is_number_unsigned()) entry["durationMs"] = 0;
    return entry.dump();
  }

  Service service_;
  testkit::TempDir work_;
  std::optional<Profile> profile_;
  std::optional<Node> node_;
  std::optional<Link> link_;
};

// The identity keys the record appends to every recorded frame, in order.
bool stamped(const json::Json& frame, std::uint64_t sequence, const json::Json& final_frame) {
  return frame.value("sequence", json::Json()) == sequence && frame.value("replay_protocol", json::Json()) == 1 &&
         frame.value("result_id", json::Json()) == final_frame["result_id"] &&
         frame.value("generation", json::Json()) == final_frame["generation"] &&
         frame.value("turn_id", json::Json()) == final_frame["turn_id"];
}

// The keys of an object, in order.
std::vector<std::string> keys_of(const json::Json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(AcpTurnFrames, StreamsToolCallsAndAPermissionRoundTrip) {
  const std::string updates =
      R"J([{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","kind":"execute","status":"pending"},)J"
      R"J({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}])J";
  start(sdk_agent("a1", work_.path(),
                  log_env() + ", ACP_TEST_PERMISSION = \"1\", ACP_TEST_UPDATES = \"2\", ACP_TEST_SESSION_UPDATES = '" +
                      updates + "'",
                  "permission = \"ask\"\n"),
        "a1");
  open("a1", "c1");
  const std::size_t from = service_.frames().size();
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_request"}, {"request_id", "q1"}, {"agent", "a1"},
                                                 {"conversation_id", "c1"}, {"prompt", "hi"}}));
  auto asked = service_.wait_frame([](const testkit::Frame& f) { return f.is_action("acp_permission_request"); },
                                   from, kStateLimit);
  ASSERT_TRUE(asked) << node_->log();
  const json::Json ask = *asked->json();
  const std::string permission = ask.value("request_id", "");
  ASSERT_FALSE(permission.empty());
  EXPECT_NE(permission, "q1");
  const json::Json tool_call = {{"toolCallId", "call-1"}, {"title", "Write a file"}, {"kind", "edit"},
                                {"status", "pending"}};
  const json::Json options = json::Json::array(
      {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
       {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}});
  EXPECT_EQ(asked->data, json::Json({{"action", "acp_permission_request"}, {"request_id", permission},
                                     {"agent", "a1"}, {"conversation_id", "c1"}, {"turn_request_id", "q1"},
                                     {"tool_call", tool_call}, {"options", options}, {"timeout_ms", 300000}})
                             .dump());
  // A response without an option changes nothing; the real one decides.
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_permission_response"}, {"request_id", permission}}));
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_permission_response"}, {"request_id", permission},
                                                 {"option_id", "yes"}}));
  auto last = final_of("q1", from);
  ASSERT_TRUE(last) << node_->log();
  bool allowed = false;
  for (const auto& line : agent_log(work_.path() / "agent.log"))
    allowed = allowed || (line.value("outcome", "") == "session/request_permission" &&
                          line["result"]["outcome"].value("optionId", "") == "yes");
  EXPECT_TRUE(allowed);

  // The decision, the two tool call updates and the two chunks, numbered 1 to 5, then the final frame.
  auto results = frames_of("acp_result", "q1");
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5], *last);
  const auto& decided = results[0];
  ASSERT_TRUE(decided.contains("permission_request"));
  EXPECT_EQ(keys_of(decided["permission_request"]),
            (std::vector<std::string>{"tool_call", "options", "decision", "reason", "request_id"}));
  EXPECT_EQ(decided["permission_request"]["decision"], "allowed");
  EXPECT_EQ(decided["permission_request"]["request_id"], permission);
  EXPECT_EQ(decided["permission_request"]["tool_call"], tool_call);
  json::Json expected_updates = json::Json::parse(updates);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(stamped(results[i], i + 1, *last)) << results[i].dump();
    auto k = keys_of(results[i]);
    ASSERT_GE(k.size(), 3u);
    EXPECT_EQ(k[0], "action");
    EXPECT_EQ(k[1], "request_id");
    EXPECT_EQ(k[2], i == 0 ? "permission_request" : "session_update");
  }
  EXPECT_EQ(results[1]["session_update"], expected_updates[0]);
  EXPECT_EQ(results[2]["session_update"], expected_updates[1]);
  EXPECT_EQ(results[3]["session_update"].dump(),
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk 0"}})");
  // The final frame: the outcome, then the record's result keys.
  auto k = keys_of(*last);
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 4),
            (std::vector<std::string>{"action", "request_id", "stop_reason", "done"}));
  EXPECT_EQ((*last)["stop_reason"], "end_turn");
  EXPECT_EQ((*last)["done"], true);
  EXPECT_EQ((*last)["agent"], "a1");
  EXPECT_EQ((*last)["conversation_id"], "c1");
  EXPECT_EQ((*last)["turn_id"], "q1");
  EXPECT_EQ((*last)["last_sequence"], 5);
  EXPECT_EQ((*last)["text"], "chunk 0chunk 1");
  EXPECT_EQ((*last).value("text_truncated", false), false);
  EXPECT_FALSE(last->contains("error"));

  // One "acp" record, its keys in order; the turn counted by the host.
  ASSERT_TRUE(eventually([&] { return !acp_records().empty(); }));
  auto records = acp_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(entry_text(records[0]),
            R"({"agent":"a1","conversationId":"c1","durationMs":0,"toolCalls":1,"status":"ok","stopReason":"end_turn"})");
  EXPECT_TRUE(node_->wait_log("acp: turn started"));
  EXPECT_TRUE(node_->wait_log("acp: a1 [ok]")) << node_->log();
}

TEST_F(AcpTurnFrames, ALostLinkIsCaughtUpByReplayAndAcknowledged) {
  start(sdk_agent("a1", work_.path(), log_env() + ", ACP_TEST_UPDATES = \"40\", ACP_TEST_UPDATE_INTERVAL_MS = \"100\""),
        "a1");
  open("a1", "c2");
  const json::Json request = {{"type", "acp_request"}, {"request_id", "q2"}, {"agent", "a1"},
                              {"conversation_id", "c2"}, {"prompt", "go"}};
  ASSERT_TRUE(service_.send_json(link_->conn(), request));
  ASSERT_TRUE(eventually([&] { return frames_of("acp_result", "q2").size() >= 3; })) << node_->log();
  // The link goes for about a second; the turn runs on.
  service_.set_handshake_delay(500ms);
  service_.drop(link_->conn());
  auto again = service_.wait_connection(1, kStateLimit);
  ASSERT_TRUE(again) << node_->log();
  service_.set_handshake_delay(0ms);
  Link relink(service_, again->id);

  // The state of the finished turn, read on the new link.
  json::Json state;
  ASSERT_TRUE(eventually(
      [&] {
        auto text = relink.ask({{"type", "acp_turn_state"}, {"request_id", "s" + std::to_string(std::rand())},
                                {"agent", "a1"}, {"conversation_id", "c2"}, {"turn_id", "q2"}},
                               "acp_turn_state");
        if (text.empty()) return false;
        state = json::Json::parse(text);
        return state.value("state", "") == "finished";
      }))
      << node_->log();
  std::string all_text;
  for (int i = 0; i < 40; ++i) all_text += "chunk " + std::to_string(i);
  EXPECT_EQ(state["text"], all_text);
  EXPECT_EQ(state["last_sequence"], 40);
  EXPECT_EQ(state["stop_reason"], "end_turn");
  auto k = keys_of(state);
  EXPECT_EQ(k[0], "agent");
  EXPECT_EQ(k[1], "conversation_id");
  EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()), (std::vector<std::string>{"action", "request_id"}));
  const std::string result_id = state["result_id"];
  const json::Json generation = state["generation"];

  // Two pages with the identity, the rest again without it.
  auto page = [&](const std::string& rid, std::uint64_t after, bool with_identity) {
    json::Json f{{"type", "acp_turn_state"}, {"request_id", rid}, {"agent", "a1"}, {"conversation_id", "c2"},
                 {"turn_id", "q2"}, {"replay_protocol", 1}, {"after_sequence", after}};
    if (with_identity) {
      f["result_id"] = result_id;
      f["generation"] = generation;
    }
    auto text = relink.ask(f, "acp_turn_state");
    return text.empty() ? json::Json() : json::Json::parse(text);
  };
  auto first = page("p1", 0, true);
  ASSERT_TRUE(first.contains("replay")) << first.dump();
  EXPECT_EQ(first["replay"]["events"].size(), 32u);
  EXPECT_EQ(first["replay"]["through_sequence"], 32);
  EXPECT_EQ(first["replay"]["more"], true);
  EXPECT_EQ(first["replay"]["gap"], false);
  auto second = page("p2", 32, true);
  EXPECT_EQ(second["replay"]["events"].size(), 8u);
  EXPECT_EQ(second["replay"]["more"], false);
  EXPECT_EQ(second["replay"]["through_sequence"], 40);
  auto plain = page("p3", 32, false);
  EXPECT_EQ(plain["replay"]["events"], second["replay"]["events"]);
  // Every recorded frame, live or replayed, is the same frame.
  auto live = frames_of("acp_result", "q2");
  for (const auto& frame : live) {
    if (!frame.contains("sequence")) continue;
    const std::uint64_t seq = frame["sequence"];
    const auto& replayed = seq <= 32 ? first["replay"]["events"][seq - 1] : second["replay"]["events"][seq - 33];
    EXPECT_EQ(replayed, frame) << seq;
  }
  EXPECT_LT(live.size(), 41u) << "some frames were lost while no link was open";
  EXPECT_EQ(relink.ask({{"type", "acp_turn_state"}, {"request_id", "p4"}, {"agent", "a1"}, {"conversation_id", "c2"},
                        {"turn_id", "q2"}, {"replay_protocol", 1}, {"after_sequence", 0}, {"result_id", "other"},
                        {"generation", generation}},
                       "acp_turn_state"),
            fail_text("acp_turn_state", "p4", "acp_result_identity_mismatch: replay belongs to another result",
                      "acp_result_identity_mismatch"));
  EXPECT_EQ(relink.ask({{"type", "acp_turn_state"}, {"request_id", "p5"}, {"agent", "a1"}, {"conversation_id", "c2"},
                        {"turn_id", "q2"}, {"replay_protocol", 1}, {"after_sequence", 41}},
                       "acp_turn_state"),
            fail_text("acp_turn_state", "p5", "acp_replay_cursor_invalid: cursor is beyond this turn",
                      "acp_replay_cursor_invalid"));

  // Acknowledged (twice: the same answer), then the same request is refused.
  const json::Json ack = {{"type", "acp_turn_ack"}, {"request_id", "k1"}, {"agent", "a1"}, {"conversation_id", "c2"},
                          {"turn_id", "q2"}, {"result_id", result_id}, {"generation", generation}};
  auto acked = json::Json::parse(relink.ask(ack, "acp_turn_ack"));
  EXPECT_EQ(acked["state"], "acknowledged");
  k = keys_of(acked);
  EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()), (std::vector<std::string>{"action", "request_id"}));
  json::Json ack2 = ack;
  ack2["request_id"] = "k2";
  EXPECT_EQ(json::Json::parse(relink.ask(ack2, "acp_turn_ack"))["state"], "acknowledged");
  const std::size_t before = received("session/prompt").size();
  auto refused = json::Json::parse(relink.ask(request, "acp_result"));
  EXPECT_EQ(refused.value("error_code", ""), "acp_result_acknowledged") << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "acp_result_acknowledged: result is already held by the backend");
  EXPECT_EQ(received("session/prompt").size(), before);

  // The outage was logged once as it began and once as it ended.
  const std::string log = node_->log();
  EXPECT_EQ(count_of(log, "acp: frames of turn 'q2' are being dropped — no socket is open"), 1u) << log;
  EXPECT_LE(count_of(log, "acp: turn 'q2' is being heard again"), 1u) << log;
}

TEST_F(AcpTurnFrames, RefusalsCancelsRepeatsAndADyingAgent) {
  start(sdk_agent("a1", work_.path(), log_env() + ", ACP_TEST_PROMPT_DELAY_MS = \"20000\", ACP_TEST_UPDATES = \"0\"") +
            sdk_agent("dies", work_.path(), "ACP_TEST_EXIT = \"prompt\""),
        "a1");
  ASSERT_TRUE(eventually([&] { return agent_running(*profile_, "dies"); })) << node_->log();
  struct Case {
    json::Json frame;
    std::string error;
    std::string code;
  };
  auto f = [](json::Json extra) {
    json::Json out{{"type", "acp_request"}, {"request_id", "r"}, {"agent", "a1"}, {"prompt", "x"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null()) out.erase(it.key());
      else out[it.key()] = *it;
    }
    return out;
  };
  const std::string admission = "admission protocol 1 requires the original issued_at_ms timestamp";
  const std::vector<Case> cases = {
      {f({{"agent", nullptr}}), "no agent id in the request", "acp_agent_missing"},
      {f({{"agent", 4}, {"prompt", nullptr}}), "no agent id in the request", "acp_agent_missing"},
      {f({{"prompt", nullptr}}), "the prompt is empty", "acp_prompt_empty"},
      {f({{"prompt", " \n "}}), "the prompt is empty", "acp_prompt_empty"},
      {f({{"prompt", json::Json::array()}}), "the prompt is empty", "acp_prompt_empty"},
      {f({{"prompt", 5}}), "the prompt must be text or ACP blocks", "acp_prompt_invalid"},
      {f({{"prompt", {{"text", "x"}}}}), "the prompt must be text or ACP blocks", "acp_prompt_invalid"},
      {f({{"admission_protocol", 1}}), admission, "acp_admission_invalid"},
      {f({{"issued_at_ms", 1700000000000}}), admission, "acp_admission_invalid"},
      {f({{"admission_protocol", 2}, {"issued_at_ms", 1700000000000}}), admission, "acp_admission_invalid"},
      {f({{"admission_protocol", 1.0}, {"issued_at_ms", 1700000000000}}), admission, "acp_admission_invalid"},
      {f({{"admission_protocol", 1}, {"issued_at_ms", 0}}), admission, "acp_admission_invalid"},
      {f({{"admission_protocol", 1}, {"issued_at_ms", -5}}), admission, "acp_admission_invalid"},
      {f({{"admission_protocol", 1}, {"issued_at_ms", "1700000000000"}}), admission, "acp_admission_invalid"},
      {f({{"prompt", ""}, {"admission_protocol", 1}}), "the prompt is empty", "acp_prompt_empty"},
      {f({{"conversation_id", "deza-vezi:config-probe"}}),
       "conversation id 'deza-vezi:config-probe' is reserved for the node", "acp_config_invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_->ask(c.frame, "acp_result"), fail_text("acp_result", "r", c.error, c.code)) << c.frame.dump();
  // Blocks the parser refuses: its message, and the code.
  auto invalid = json::Json::parse(link_->ask(f({{"prompt", json::Json::array({{{"type", "bogus"}}})}}), "acp_result"));
  EXPECT_EQ(invalid.value("error_code", ""), "acp_prompt_invalid");
  EXPECT_EQ(invalid.value("error", "").rfind("invalid ACP prompt blocks: ", 0), 0u) << invalid.dump();
  // No string request id: nothing at all.
  EXPECT_TRUE(link_->silent({f({{"request_id", 3}}), f({{"request_id", nullptr}}), f({{"request_id", {1}}})}));
  EXPECT_TRUE(acp_records().empty()) << "refusals of the request's keys leave no record";

  // An agent that does not run: its text, no code, and a record.
  EXPECT_EQ(link_->ask(f({{"request_id", "u1"}, {"agent", "zz"}}), "acp_result"),
            fail_text("acp_result", "u1", "no such ACP agent running: zz"));
  ASSERT_TRUE(eventually([&] { return acp_records().size() == 1; }));
  EXPECT_EQ(entry_text(acp_records()[0]),
            R"({"agent":"zz","conversationId":"request:u1","durationMs":0,"toolCalls":0,"status":"error",)"
            R"("error":"no such ACP agent running: zz"})");

  // A one-off turn that runs long: a repeat gets the turn's state, a cancel ends it.
  const json::Json slow = f({{"request_id", "q3"}, {"prompt", "wait"}});
  ASSERT_TRUE(service_.send_json(link_->conn(), slow));
  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 1; })) << node_->log();
  auto repeat = json::Json::parse(link_->ask(slow, "acp_result"));
  const std::size_t after_repeat = service_.frames().size();
  EXPECT_EQ(repeat.value("state", ""), "running") << repeat.dump();
  EXPECT_EQ(repeat.value("replayed", false), true);
  EXPECT_EQ(repeat["conversation_id"], "request:q3");
  auto k = keys_of(repeat);
  EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()), (std::vector<std::string>{"action", "request_id"}));
  // Cancels with missing keys, or for another conversation, do nothing.
  EXPECT_TRUE(link_->silent({{{"type", "acp_cancel"}, {"agent", "a1"}},
                             {{"type", "acp_cancel"}, {"conversation_id", "request:q3"}},
                             {{"type", "acp_cancel"}, {"agent", "zz"}, {"conversation_id", "request:q3"}},
                             {{"type", "acp_cancel"}, {"agent", "a1"}, {"conversation_id", "other"}}}));
  EXPECT_TRUE(received("session/cancel").empty());
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_cancel"}, {"agent", "a1"}, {"conversation_id", "request:q3"}}));
  auto cancelled = final_of("q3", after_repeat);
  ASSERT_TRUE(cancelled) << node_->log();
  EXPECT_EQ(cancelled->value("stop_reason", ""), "cancelled") << cancelled->dump();
  EXPECT_EQ(received("session/cancel").size(), 1u);
  ASSERT_TRUE(eventually([&] { return acp_records().size() == 3; }));
  auto records = acp_records();
  EXPECT_EQ(records[1].value("status", ""), "in_flight");
  EXPECT_EQ(records[2].value("status", ""), "ok");
  EXPECT_EQ(records[2].value("stopReason", ""), "cancelled");
  EXPECT_EQ(records[2].value("conversationId", ""), "request:q3");

  // An agent that dies mid-turn: one final failure frame.
  open("dies", "c9");
  const std::size_t before_death = service_.frames().size();
  ASSERT_TRUE(service_.send_json(link_->conn(), f({{"request_id", "d1"}, {"agent", "dies"}, {"conversation_id", "c9"}})));
  auto died = final_of("d1", before_death);
  ASSERT_TRUE(died) << node_->log();
  EXPECT_TRUE(died->contains("error")) << died->dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames_of("acp_result", "d1").size(), 1u);

  // Hundreds of frames at once on one link: each answered once.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_turn_state"}, {"request_id", "m" + std::to_string(i)},
                                                   {"agent", "a1"}, {"conversation_id", "none"}}));
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t n = 0;
        for (const auto& fr : service_.frames()) n += fr.is_action("acp_turn_state");
        return n >= 300;
      }));
  std::this_thread::sleep_for(200ms);
  std::set<std::string> seen;
  std::size_t answers = 0;
  for (const auto& fr : service_.frames())
    if (fr.is_action("acp_turn_state")) {
      ++answers;
      seen.insert(fr.json()->value("request_id", ""));
    }
  EXPECT_EQ(answers, 300u);
  EXPECT_EQ(seen.size(), 300u);
}

// An agent streaming faster than the link writes: the turn's frames wait for
// room on the link instead of overflowing it, so every update and the final
// frame arrive on the one connection, in order.
TEST_F(AcpTurnFrames, AFastStreamWaitsForTheLinkInsteadOfOverflowingIt) {
  constexpr int kUpdates = 3000;
  start(sdk_agent("a1", work_.path(), "ACP_TEST_UPDATES = \"" + std::to_string(kUpdates) + "\""), "a1");
  open("a1", "c1");
  const std::size_t from = service_.frames().size();
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_request"}, {"request_id", "q1"}, {"agent", "a1"},
                                                 {"conversation_id", "c1"}, {"prompt", "hi"}}));
  auto last = final_of("q1", from);
  ASSERT_TRUE(last) << node_->log();
  EXPECT_EQ((*last)["stop_reason"], "end_turn");
  EXPECT_EQ((*last)["last_sequence"], kUpdates);
  auto results = frames_of("acp_result", "q1");
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kUpdates) + 1);
  for (int i = 0; i < kUpdates; ++i) ASSERT_EQ(results[i].value("sequence", json::Json()), i + 1) << i;
  EXPECT_FALSE(service_.wait_connection(1, 100ms)) << "the link was reopened";
  EXPECT_EQ(node_->log().find("are being dropped"), std::string::npos) << node_->log();
}

// The raw scripted agent: initialize, session/new, then every prompt answered
// with end_turn after `chunks` chunk lines of `text`.
std::string raw_streaming_agent(const std::string& id, const fs::path& cwd, std::size_t chunks,
                                const std::string& text) {
  const json::Json line{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "s1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  json::Json steps = json::Json::array();
  steps.push_back({{"answer", 1}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::Json::object()}}}});
  steps.push_back({{"answer", 1}, {"result", {{"sessionId", "s1"}}}});
  steps.push_back({{"answer", 1000},
                   {"result", {{"stopReason", "end_turn"}}},
                   {"before", json::compact(line) + "\n"},
                   {"times", chunks}});
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Agent " + id + "\"\ncommand = \"node\"\nargs = [\"" +
         (testkit::source_dir() / "testing" / "acp-agents" / "raw-agent.mjs").string() + "\"]\ncwd = \"" +
         cwd.string() + "\"\nenabled = true\nenv = {RAW_AGENT_SCRIPT = '" + json::compact(steps) + "'}\n";
}

// A line of /proc/{pid}/status ("VmRSS:", "VmHWM:") in KiB; 0 when unreadable.
std::size_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  return 0;
}

// An agent that writes a stream many times the turn's backlog in one go
// while the service has stopped reading: the turn holds the agent's output
// instead of piling its frames up or dropping them, so the node's memory
// stays far below the stream's size, and once the link moves again every
// update arrives on the one connection, numbered without a gap, before the
// final frame.
TEST_F(AcpTurnFrames, AStalledLinkHoldsTheAgentBackAndLosesNothing) {
  constexpr std::size_t kChunks = 8000;
  const std::string text(5000, 'x');  // some 40 MB of frames in all
  start(raw_streaming_agent("raw", work_.path(), kChunks, text), "raw");
  open("raw", "c1");

  // The service counts the turn's frames as they come (their texts are long).
  const std::string prefix = R"({"action":"acp_result","request_id":"q1")";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> sequences;
  std::optional<json::Json> last;
  service_.set_responder([&](const testkit::Frame& f) -> std::vector<testkit::Step> {
    if (!f.is_text() || f.data.compare(0, prefix.size(), prefix) != 0) return {};
    auto j = json::parse(f.data);
    std::lock_guard lock(mu);
    if (!j.ok()) {
      sequences.push_back(0);
    } else if (j->contains("session_update")) {
      sequences.push_back(j->value("sequence", std::uint64_t{0}));
    } else {
      last = *j;
      cv.notify_all();
    }
    return {};
  });

  const std::size_t rss_before = status_kib(node_->pid(), "VmRSS:");
  ASSERT_GT(rss_before, 0u);
  service_.hold_reading(true);
  ASSERT_TRUE(service_.send_json(link_->conn(), {{"type", "acp_request"}, {"request_id", "q1"}, {"agent", "raw"},
                                                 {"conversation_id", "c1"}, {"prompt", "go"}}));
  // Long enough for the agent to outrun the stalled link many times over.
  std::this_thread::sleep_for(1500ms);
  service_.hold_reading(false);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return last.has_value(); })) << sequences.size() << " updates";
  }
  service_.set_responder({});
  EXPECT_EQ((*last)["stop_reason"], "end_turn");
  EXPECT_EQ((*last)["last_sequence"], kChunks);
  ASSERT_EQ(sequences.size(), kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ(sequences[i], i + 1) << i;
  EXPECT_FALSE(service_.wait_connection(1, 100ms)) << "the link was reopened";
  EXPECT_EQ(node_->log().find("are being dropped"), std::string::npos);
  // The backlog is bounded by a few MiB; a stream piled up in the node
  // would have taken some 40 MB. (AddressSanitizer holds freed memory back
  // in its quarantine, some 256 MiB: there the peak says nothing.)
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t peak = status_kib(node_->pid(), "VmHWM:");
  EXPECT_LT(peak, rss_before + 20 * 1024) << "peak " << peak << " KiB, " << rss_before << " KiB before the turn";
#endif
}

}  // namespace acp_turn_frames_test
}  // namespace
