// The readers of the session, settings and turn state frames and the reply
// builders: each key's accepted forms and the exact refusal of every other,
// in the order the keys are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "ws/acp/session.hpp"

namespace session_readers_test {

namespace {
namespace acp_session_readers_test {

namespace session = reda_vovu_zira::ws::acp::session;
using reda_vovu_zira::json::Json;

// The options as one line, or the refusal text.
std::string options_of(const Json& frame) {
  // Flattens the options into JSON with a fixed key order, so one string compares every field.
  // Absent optionals become null and paths become their text.
  auto r = session::open_options(frame);
  if (!r.ok()) return r.error();
  const auto& o = r.value();
  Json out = Json::object();
  out["cwd"] = o.cwd ? Json(o.cwd->string()) : Json();
  out["dirs"] = Json::array();
  for (const auto& d : o.additional) out["dirs"].push_back(d.string());
  out["mcp"] = Json(o.mcp_servers);
  out["instructions"] = o.instructions ? Json(*o.instructions) : Json();
  out["purpose"] = o.purpose ? Json(*o.purpose) : Json();
  return out.dump();
}

TEST(AcpSessionReaders, OpenOptionsReadEachKeyInOrder) {
  // Both an empty frame and a frame whose keys are all null read as this.
  const std::string empty = R"({"cwd":null,"dirs":[],"mcp":[],"instructions":null,"purpose":null})";
  const Json http = {{"type", "http"}, {"name", "h"}, {"url", "http://127.0.0.1:1/mcp"}, {"headers", Json::array()}};
  const Json sse = {{"type", "sse"}, {"name", "s"}, {"url", "http://127.0.0.1:1/sse"}, {"headers", Json::array()}};
  const Json stdio = {{"name", "x"}, {"command", "/bin/sh"}, {"args", Json::array()}, {"env", Json::array()}};
  // The shared tail of every refusal of an MCP server; the index of the server comes before it.
  const std::string runs = " runs a command on this machine; only http and sse servers can be given";
  struct Case {
    Json frame;
    std::string want;
  };
  // Keys are read in the order cwd, additional_directories, mcp_servers, instructions, purpose,
  // and the first bad key is the one reported; for example, cwd [] with purpose 1 reports cwd. A
  // relative cwd and relative extra folders are accepted. An empty instructions string is kept. A
  // purpose made only of whitespace, including U+3000, reads as absent, but any other purpose is
  // kept unchanged, spaces included. A server passes only with type http or sse and no command.
  // Any other server, including a bare number, is refused with its index.
  const std::vector<Case> cases = {
      {Json::object(), empty},
      {{{"cwd", nullptr}, {"additional_directories", nullptr}, {"mcp_servers", nullptr}, {"instructions", nullptr},
        {"purpose", nullptr}},
       empty},
      {{{"cwd", "rel"}, {"additional_directories", Json::array({"/a", "b"})}, {"instructions", ""}, {"purpose", " p "}},
       R"({"cwd":"rel","dirs":["/a","b"],"mcp":[],"instructions":"","purpose":" p "})"},
      {{{"purpose", " \t\n "}}, empty},
      {{{"purpose", "\u3000"}}, empty},
      {{{"cwd", 1}}, "cwd must be a path"},
      {{{"cwd", Json::array()}, {"purpose", 1}}, "cwd must be a path"},
      {{{"additional_directories", "/a"}}, "additional_directories must be an array of paths"},
      {{{"additional_directories", Json::array({"/a", 2})}}, "additional_directories must be paths"},
      {{{"additional_directories", Json::array()}, {"mcp_servers", Json::object()}}, "mcp_servers must be an array"},
      {{{"mcp_servers", {http, sse}}},
       R"({"cwd":null,"dirs":[],"mcp":[)" + http.dump() + "," + sse.dump() +
           R"(],"instructions":null,"purpose":null})"},
      {{{"mcp_servers", {http, stdio}}}, "mcp server 1" + runs},
      {{{"mcp_servers", {{{"type", "stdio"}, {"name", "x"}}}}}, "mcp server 0" + runs},
      {{{"mcp_servers", {{{"type", "http"}, {"url", "u"}, {"command", "sh"}}}}}, "mcp server 0" + runs},
      {{{"mcp_servers", {5}}}, "mcp server 0" + runs},
      {{{"mcp_servers", {stdio}}, {"instructions", 1}}, "mcp server 0" + runs},
      {{{"instructions", 1.5}}, "instructions must be text"},
      {{{"instructions", "x"}, {"purpose", false}}, "purpose must be text"},
  };
  // Each frame's options line, or its refusal, must match the expected text exactly.
  for (const Case& c : cases) EXPECT_EQ(options_of(c.frame), c.want) << c.frame.dump();
}

// Shows the change as its kind, its id and the value object that will be sent.
std::string change_of(const Json& frame) {
  auto r = session::config_change(frame);
  if (!r.ok()) return r.error();
  return (r.value().is_mode() ? "mode " : "option ") + r.value().id + " " + r.value().object.dump();
}

// A string mode_id wins and ignores config_id and value, giving an empty object; a mode_id that is
// not a string falls through to config_id. A string value is wrapped as {"value": ...}. A boolean
// value also gets "type":"boolean". An object with a "value" key is passed on whole. null, a
// number, an array, or an object without "value" is refused, and so is an object carrying
// sessionId or configId. A config_id that is not a string counts as missing.
TEST(AcpSessionReaders, ConfigChangeBuildsTheValueObject) {
  struct Case {
    Json frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"mode_id", "plan"}, {"config_id", "model"}, {"value", "x"}}, "mode plan {}"},
      {{{"mode_id", 3}, {"config_id", "model"}, {"value", "fast"}}, R"(option model {"value":"fast"})"},
      {{{"config_id", "auto"}, {"value", false}}, R"(option auto {"type":"boolean","value":false})"},
      {{{"config_id", "m"}, {"value", {{"value", 1}, {"extra", true}}}}, R"(option m {"value":1,"extra":true})"},
      {{{"config_id", "m"}}, "no usable value for config option 'm'"},
      {{{"config_id", "m"}, {"value", nullptr}}, "no usable value for config option 'm'"},
      {{{"config_id", "m"}, {"value", 4}}, "no usable value for config option 'm'"},
      {{{"config_id", "m"}, {"value", Json::array()}}, "no usable value for config option 'm'"},
      {{{"config_id", "m"}, {"value", {{"other", 1}}}}, "no usable value for config option 'm'"},
      {{{"config_id", "m"}, {"value", {{"value", 1}, {"sessionId", "s"}}}},
       "the value of config option 'm' may not carry sessionId or configId"},
      {{{"config_id", "m"}, {"value", {{"value", 1}, {"configId", "other"}}}},
       "the value of config option 'm' may not carry sessionId or configId"},
      {Json::object(), "neither config_id nor mode_id in the request"},
      {{{"config_id", 1}, {"value", "x"}}, "neither config_id nor mode_id in the request"},
  };
  // The refusal texts must match exactly, including the quoted option id.
  for (const Case& c : cases) EXPECT_EQ(change_of(c.frame), c.want) << c.frame.dump();
}

TEST(AcpSessionReaders, RepliesCarryTheProtocolLevelsAndKnownSettings) {
  using reda_vovu_zira::acp::session::SessionConfig;
  Json base = {{"action", "acp_config"}};
  // Five protocol levels, each 1, and session_id are always added after the base keys.
  // config_options and modes appear only when set.
  EXPECT_EQ(session::with_config(base, {"s1", SessionConfig{}}).dump(),
            R"({"action":"acp_config","result_protocol":1,"usage_protocol":1,"admission_protocol":1,)"
            R"("attachment_protocol":1,"replay_protocol":1,"session_id":"s1"})");
  SessionConfig both{Json::array({{{"id", "model"}}}), Json{{"currentModeId", "a"}}};
  EXPECT_EQ(session::with_config(Json::object(), {"s", both}).dump(),
            R"({"result_protocol":1,"usage_protocol":1,"admission_protocol":1,"attachment_protocol":1,)"
            R"("replay_protocol":1,"session_id":"s","config_options":[{"id":"model"}],"modes":{"currentModeId":"a"}})");
  // probed is always written. config_options is left out when it is nullopt, but modes is kept
  // even when it is an empty object.
  reda_vovu_zira::acp::types::AgentConfigOptions none;
  EXPECT_EQ(session::options_frame("acp_config_options", "r", "a", none).dump(),
            R"({"action":"acp_config_options","request_id":"r","agent":"a","probed":false})");
  reda_vovu_zira::acp::types::AgentConfigOptions modes{std::nullopt, Json::object(), true};
  EXPECT_EQ(session::options_frame("acp_config_options", "r", "a", modes).dump(),
            R"({"action":"acp_config_options","request_id":"r","agent":"a","modes":{},"probed":true})");
  // Only an exact match is reserved: a trailing space or the empty string is not.
  EXPECT_EQ(session::reserved_conversation("deza-vezi:config-probe"),
            "conversation id 'deza-vezi:config-probe' is reserved for the node");
  EXPECT_EQ(session::reserved_conversation("deza-vezi:config-probe "), std::nullopt);
  EXPECT_EQ(session::reserved_conversation(""), std::nullopt);
}

TEST(AcpSessionReaders, TurnStateAndAcknowledgementIdentities) {
  // The legacy claim.
  EXPECT_TRUE(session::legacy_claim({{"claim", true}}));
  EXPECT_TRUE(session::legacy_claim({{"claim", true}, {"result_protocol", 2}}));
  EXPECT_TRUE(session::legacy_claim({{"claim", true}, {"result_protocol", 1.0}}));
  EXPECT_TRUE(session::legacy_claim({{"claim", true}, {"result_protocol", "1"}}));
  EXPECT_FALSE(session::legacy_claim({{"claim", true}, {"result_protocol", 1}}));
  EXPECT_FALSE(session::legacy_claim({{"claim", "true"}}));
  EXPECT_FALSE(session::legacy_claim({{"claim", false}}));

  // "read" means the frame asks for no replay. Otherwise the text shows turn@after_sequence and,
  // when present, result_id/generation.
  auto replay_of = [](const Json& frame, std::optional<std::string> turn) -> std::string {
    auto r = session::replay_request(frame, turn);
    if (!r.ok()) return r.error();
    if (!r.value()) return "read";
    const auto& p = *r.value();
    std::string s = p.turn_id + "@" + std::to_string(p.after_sequence);
    if (p.identity) s += " " + p.identity->first + "/" + std::to_string(p.identity->second);
    return s;
  };
  const std::string together = "acp_replay_invalid: result_id and generation required together";
  struct Case {
    Json frame;
    std::optional<std::string> turn;
    std::string want;
  };
  // Replay is requested only by the integer 1 in replay_protocol. After that the checks run in
  // order. A turn id is required. after_sequence must then be an integer from 0 to 2^64−1; 2^64 is
  // built by parsing text because no literal can hold it. result_id, as a string, and generation,
  // as an integer of 0 or more, must both be valid or both be absent; a number for result_id
  // counts as missing.
  const std::vector<Case> cases = {
      {Json::object(), "t", "read"},
      {{{"replay_protocol", 2}}, "t", "read"},
      {{{"replay_protocol", "1"}}, "t", "read"},
      {{{"replay_protocol", 1.0}}, "t", "read"},
      {{{"replay_protocol", 1}}, std::nullopt, "acp_replay_invalid: turn_id required"},
      {{{"replay_protocol", 1}}, "t", "acp_replay_invalid: after_sequence required"},
      {{{"replay_protocol", 1}, {"after_sequence", -1}}, "t", "acp_replay_invalid: after_sequence required"},
      {{{"replay_protocol", 1}, {"after_sequence", 1.0}}, "t", "acp_replay_invalid: after_sequence required"},
      {{{"replay_protocol", 1}, {"after_sequence", "0"}}, "t", "acp_replay_invalid: after_sequence required"},
      {{{"replay_protocol", 1}, {"after_sequence", 0}}, "t", "t@0"},
      {{{"replay_protocol", 1}, {"after_sequence", 18446744073709551615ull}}, "t", "t@18446744073709551615"},
      {Json::parse(R"({"replay_protocol":1,"after_sequence":18446744073709551616})"), "t",
       "acp_replay_invalid: after_sequence required"},
      {{{"replay_protocol", 1}, {"after_sequence", 3}, {"result_id", "r"}}, "t", together},
      {{{"replay_protocol", 1}, {"after_sequence", 3}, {"generation", 0}}, "t", together},
      {{{"replay_protocol", 1}, {"after_sequence", 3}, {"result_id", "r"}, {"generation", -2}}, "t", together},
      {{{"replay_protocol", 1}, {"after_sequence", 3}, {"result_id", 5}, {"generation", 2}}, "t", together},
      {{{"replay_protocol", 1}, {"after_sequence", 3}, {"result_id", "r"}, {"generation", 0}}, "t", "t@3 r/0"},
  };
  // Each frame is read with its turn id and must give exactly the expected text.
  for (const Case& c : cases) EXPECT_EQ(replay_of(c.frame, c.turn), c.want) << c.frame.dump();

  // The fields are checked in the order turn_id, result_id, generation. A null or fractional
  // generation is refused, and 0 is accepted.
  auto ack_of = [](const Json& frame) -> std::string {
    auto r = session::ack_identity(frame);
    if (!r.ok()) return r.error();
    return r.value().turn_id + " " + r.value().result_id + " " + std::to_string(r.value().generation);
  };
  EXPECT_EQ(ack_of(Json::object()), "acp_turn_identity_invalid: ACK needs turn_id");
  EXPECT_EQ(ack_of({{"turn_id", "t"}, {"generation", 1}}), "acp_turn_identity_invalid: ACK needs result_id");
  EXPECT_EQ(ack_of({{"turn_id", "t"}, {"result_id", "r"}, {"generation", nullptr}}),
            "acp_turn_identity_invalid: ACK needs generation");
  EXPECT_EQ(ack_of({{"turn_id", "t"}, {"result_id", "r"}, {"generation", 1.5}}),
            "acp_turn_identity_invalid: ACK needs generation");
  EXPECT_EQ(ack_of({{"turn_id", "t"}, {"result_id", "r"}, {"generation", 0}}), "t r 0");
}

}  // namespace acp_session_readers_test
}  // namespace

}  // namespace session_readers_test
