// The frames of a conversation turn built from its events and outcome, the
// result keys a finished turn's final frame takes from the record, and the
// admission pair of a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "ws/acp/turn.hpp"

namespace turn_frames_test {

namespace {
namespace acp_turn_frames_unit_test {

namespace turn = reda_vovu_zira::ws::acp::turn;
namespace client = reda_vovu_zira::acp::client;
using reda_vovu_zira::json::Json;

// The three fields surface in the expected frames as the turn's request id ("q1", or
// turn_request_id on a permission request), the agent ("a1") and the conversation id
// ("request:q1").
const turn::Turn kTurn{"q1", "a1", "request:q1"};

// Each frame is compared by its full dump, so key order is part of what is checked, not only the
// keys and values.
TEST(AcpTurnFrameBuilders, EventFramesKeepTheirKeyOrder) {
  client::AcpEvent update{client::AcpEvent::Update{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}}}};
  EXPECT_EQ(turn::event_frame(kTurn, update).dump(),
            R"({"action":"acp_result","request_id":"q1","session_update":{"sessionUpdate":"tool_call","toolCallId":"t"}})");
  // A permission request's frame takes the request's own id ("p7") as request_id and moves the
  // turn's id to turn_request_id.
  client::AcpEvent asked{client::AcpEvent::PermissionRequest{"p7", Json{{"title", "x"}}, Json::array(), 300000}};
  EXPECT_EQ(turn::event_frame(kTurn, asked).dump(),
            R"({"action":"acp_permission_request","request_id":"p7","agent":"a1","conversation_id":"request:q1",)"
            R"("turn_request_id":"q1","tool_call":{"title":"x"},"options":[],"timeout_ms":300000})");
  // The null tool call and options appear as JSON null, the rejected status becomes
  // "decision":"rejected", and the request id comes last.
  client::AcpEvent decided{client::AcpEvent::PermissionDecision{"the service chose", std::string("p7"), Json(), Json(),
                                                                client::PermissionStatus::rejected}};
  EXPECT_EQ(turn::event_frame(kTurn, decided).dump(),
            R"({"action":"acp_result","request_id":"q1","permission_request":{"tool_call":null,"options":null,)"
            R"("decision":"rejected","reason":"the service chose","request_id":"p7"}})");
  // With no request id the key is left out entirely rather than written as null.
  client::AcpEvent local{client::AcpEvent::PermissionDecision{"policy", std::nullopt, Json(), Json(),
                                                              client::PermissionStatus::allowed}};
  EXPECT_FALSE(turn::event_frame(kTurn, local)["permission_request"].contains("request_id"));
}

// A bare outcome yields only the four base keys; a full one also adds the usage record's fields.
TEST(AcpTurnFrameBuilders, DoneFrameAndTheResultKeysOfAFinishedTurn) {
  reda_vovu_zira::acp::types::PromptOutcome bare{"end_turn", "", std::nullopt, std::nullopt};
  EXPECT_EQ(turn::done_frame("q1", bare).dump(),
            R"({"action":"acp_result","request_id":"q1","stop_reason":"end_turn","done":true})");
  reda_vovu_zira::acp::usage::SessionUsage usage;
  usage.session_id = "s-usage";
  usage.session_epoch = "e1";
  usage.model = "m";
  // The frame's session_id is "s-usage", taken from the usage record; the outcome's own
  // "s-outcome" does not appear.
  reda_vovu_zira::acp::types::PromptOutcome full{"max_tokens", "s-outcome", usage, Json{{"inputTokens", 3}}};
  EXPECT_EQ(turn::done_frame("q1", full).dump(),
            R"({"action":"acp_result","request_id":"q1","stop_reason":"max_tokens","done":true,"session_id":"s-usage",)"
            R"("usage_protocol":1,"session_epoch":"e1","model":"m","usage":{"inputTokens":3}})");

  Json frame = turn::done_frame("q1", bare);
  // Set before any attach so the later calls can show whether an existing key is kept, overwritten
  // or moved.
  frame["text_truncated"] = true;
  // A snapshot that is not finished changes nothing.
  turn::attach_result(frame, Json{{"state", "running"}, {"text", "x"}});
  // No snapshot at all leaves the frame as it was, just like the running one above.
  turn::attach_result(frame, std::nullopt);
  EXPECT_EQ(frame.dump(),
            R"({"action":"acp_result","request_id":"q1","stop_reason":"end_turn","done":true,"text_truncated":true})");
  // A finished one: its 22 result keys in their order, existing keys in place,
  // nothing else (its "state" and "stop_reason" stay out).
  Json snapshot = Json::object();
  // These keys are inserted in a different order from the expected output, so the dump shows
  // attach_result writes them in its own order.
  snapshot["tool_checkpoint"] = Json::object();
  snapshot["state"] = "finished";
  snapshot["stop_reason"] = "other";
  snapshot["text_truncated"] = false;
  snapshot["text"] = "hello";
  snapshot["turn_id"] = "q1";
  snapshot["agent"] = "a1";
  snapshot["generation"] = 4;
  snapshot["result_id"] = "r1";
  // ended_ago_ms is not one of the result keys, so it never reaches the frame.
  snapshot["ended_ago_ms"] = 5;
  // text_truncated goes from true to false but keeps its place; the frame's stop_reason "end_turn"
  // stays and the snapshot's "other" is dropped.
  turn::attach_result(frame, snapshot);
  EXPECT_EQ(frame.dump(),
            R"({"action":"acp_result","request_id":"q1","stop_reason":"end_turn","done":true,"text_truncated":false,)"
            R"("agent":"a1","turn_id":"q1","result_id":"r1","generation":4,"text":"hello","tool_checkpoint":{}})");
}

// issue_time accepts either both keys absent, or admission_protocol exactly the integer 1 with a
// positive integer issued_at_ms that fits in 64 unsigned bits; anything else is refused.
TEST(AcpTurnFrameBuilders, TheAdmissionPair) {
  // Turns the three outcomes into one string each: refused, ok with no time, or ok with a time.
  auto shown = [](const Json& frame) -> std::string {
    auto r = turn::issue_time(frame);
    if (!r.ok()) return "refused";
    return r.value() ? std::to_string(*r.value()) : "none";
  };
  struct Case {
    Json frame;
    std::string want;
  };
  // The last case is parsed from text because 18446744073709551616, one past the largest 64-bit
  // unsigned value, cannot be written as a C++ integer literal.
  const std::vector<Case> cases = {
      {Json::object(), "none"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 1700000000000}}, "1700000000000"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 18446744073709551615ull}}, "18446744073709551615"},
      {{{"admission_protocol", 1}}, "refused"},
      {{{"issued_at_ms", 5}}, "refused"},
      {{{"admission_protocol", nullptr}, {"issued_at_ms", 5}}, "refused"},
      {{{"admission_protocol", 2}, {"issued_at_ms", 5}}, "refused"},
      {{{"admission_protocol", 1.0}, {"issued_at_ms", 5}}, "refused"},
      {{{"admission_protocol", "1"}, {"issued_at_ms", 5}}, "refused"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 0}}, "refused"},
      {{{"admission_protocol", 1}, {"issued_at_ms", -1}}, "refused"},
      {{{"admission_protocol", 1}, {"issued_at_ms", 5.5}}, "refused"},
      {Json::parse(R"({"admission_protocol":1,"issued_at_ms":18446744073709551616})"), "refused"},
  };
  // Prints the frame on a mismatch, so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(shown(c.frame), c.want) << c.frame.dump();
}

}  // namespace acp_turn_frames_unit_test
}  // namespace

}  // namespace turn_frames_test
