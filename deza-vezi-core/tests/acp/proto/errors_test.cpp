// Texts of agent errors, the login test, the log cut, and the decoding of the
// agent's answer to "initialize".
#include "acp/proto/errors.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/proto/outgoing.hpp"

#include "../acp_test.hpp"

namespace errors_test {

namespace {

using namespace acp_test;

// The cases show how error_message builds its text. A string "message" and an integer "code" give
// "message (code N)", and an empty message is kept. Any other shape falls back to the fixed text.
// A blank data.message gives way to data.reason, trimmed and added after "; agent detail: ". A
// trimmed data.message wins over reason, and with no code there is no suffix. Data that is not an
// object, or a reason that is not a string, adds nothing, and the top message keeps its spaces.
TEST(AcpErrors, AgentErrorTexts) {
  struct Case {
    const char* error;
    const char* text;
  };
  const Case cases[] = {
      {R"({"code":-32000,"message":"Authentication required"})", "Authentication required (code -32000)"},
      {R"({"message":"","code":3})", " (code 3)"},
      {R"({"code":1.5})", "agent returned an error"},
      {"null", "agent returned an error"},
      {R"({"message":5,"code":18446744073709551615})", "agent returned an error"},
      {R"({"message":"m","code":-9223372036854775808})", "m (code -9223372036854775808)"},
      {R"({"message":"bad","code":-32603,"data":{"message":"  \n","reason":"  disk full \n"}})",
       "bad; agent detail: disk full (code -32603)"},
      {R"({"message":"bad","data":{"message":" first ","reason":"second"}})", "bad; agent detail: first"},
      {R"({"message":"bad","data":"just text"})", "bad"},
      {R"({"message":" spaced ","data":{"reason":7}})", " spaced "},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::error_message(Json::parse(c.error)), c.text) << c.error;
}

// "(code -32000)" counts only where it ends the text, is followed by ";", or is followed by a
// space with more text after it. A trailing space alone does not count. A later occurrence can
// qualify when an earlier one, here followed by "x", does not.
TEST(AcpErrors, LoginNeededOnlyWhenTheCodeStandsAlone) {
  struct Case {
    const char* text;
    bool auth;
  };
  const Case cases[] = {
      {"Authentication required (code -32000)", true},
      {"session/new failed (code -32000); retry later", true},
      {"x (code -32000) \u2014 the agent said: Error: login", true},
      {"x (code -32000) [ACP generation 3]", true},
      {"x (code -320001)", false},
      {"x (code -32000).", false},
      {"x (code -32000) ", false},
      {"(code -32000)x then (code -32000)", true},
      {"x (code -32001)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::is_auth_required(c.text), c.auth) << c.text;
}

TEST(AcpErrors, TruncateCountsCharactersNotBytes) {
  // The cut is after 200 characters plus an ellipsis; exactly 200 passes unchanged.
  EXPECT_EQ(proto::truncate(std::string(250, 'a')), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(proto::truncate(std::string(200, 'a')), std::string(200, 'a'));
  std::string accents;
  // Each "é" is two UTF-8 bytes, so 201 of them (402 bytes) must be cut to 200 characters (400
  // bytes), not at byte 200.
  for (int i = 0; i < 201; ++i) accents += "\u00e9";
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "\u00e9";
  EXPECT_EQ(proto::truncate(accents), first200 + "\u2026");
  EXPECT_EQ(proto::truncate(""), "");
}

TEST(AcpErrors, InitializeAnswerIsDecoded) {
  // A full answer fills each decoded field; the bare one below shows that the optional parts
  // default to false and to no version.
  auto full = proto::InitializeResponse::decode(Json::parse(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"authMethods":[{"id":"a"}],"agentInfo":{"name":"n","version":"0.9.1"}})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_TRUE(full->load_session);
  EXPECT_EQ(full->agent_name, "n");
  EXPECT_EQ(full->agent_version, "0.9.1");
  EXPECT_EQ(full->auth_methods.size(), 1u);
  auto bare = proto::InitializeResponse::decode(Json::parse(R"({"protocolVersion":1})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->load_session);
  EXPECT_FALSE(bare->agent_version.has_value());
  // A missing, string or out-of-range protocolVersion, a non-string agentInfo.version, or an
  // answer that is not an object each fail the whole decode.
  for (const char* bad : {R"({})", R"({"protocolVersion":"1"})", R"({"protocolVersion":70000})",
                          R"({"protocolVersion":1,"agentInfo":{"version":2}})", "[]"})
    EXPECT_FALSE(proto::InitializeResponse::decode(Json::parse(bad)).ok()) << bad;
  // Capability objects that cannot be read count as empty: nothing supported.
  for (const char* unreadable : {R"({"protocolVersion":1,"agentCapabilities":[]})",
                                 R"({"protocolVersion":1,"agentCapabilities":{"loadSession":"yes"}})",
                                 R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,
                                     "promptCapabilities":{"image":"yes"},"sessionCapabilities":{"close":{}}}})"}) {
    // The third case has a readable loadSession, yet the bad promptCapabilities.image empties the
    // whole capability set, so load_session still comes out false.
    auto r = proto::InitializeResponse::decode(Json::parse(unreadable));
    ASSERT_TRUE(r.ok()) << unreadable;
    EXPECT_FALSE(r->load_session) << unreadable;
    EXPECT_FALSE(r->supports_close) << unreadable;
    EXPECT_EQ(r->prompt_capabilities, Json::object()) << unreadable;
  }
  // Prompt capabilities and the close capability are read; an unreadable
  // sessionCapabilities alone counts as empty.
  auto caps = proto::InitializeResponse::decode(Json::parse(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},"sessionCapabilities":{"close":{}}}})"));
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->load_session);
  EXPECT_TRUE(caps->supports_close);
  EXPECT_EQ(caps->prompt_capabilities, Json::parse(R"({"image":true})"));
  // Close is supported only when sessionCapabilities.close is an object: an absent close, a
  // number, or an array for sessionCapabilities all leave it false.
  for (const char* no_close : {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{}}})",
                               R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"close":7}}})",
                               R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":[]}})"}) {
    auto r = proto::InitializeResponse::decode(Json::parse(no_close));
    ASSERT_TRUE(r.ok()) << no_close;
    EXPECT_FALSE(r->supports_close) << no_close;
  }
}

// request_as decodes the result and prefixes any decode error with the method. The drain step
// keeps the agent alive, so ended() staying false shows that only this one request failed.
TEST(AcpErrors, UndecodableAnswerNamesTheMethod) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"answer":1,"result":{"protocolVersion":"one"}},{"drain":true}])"));
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    auto init = co_await peer->request_as<proto::InitializeResponse>("initialize", Json::object());
    CO_ASSERT(!init.ok());
    EXPECT_EQ(init.error(), "decode initialize response: protocolVersion must be an integer from 0 to 65535");
    EXPECT_FALSE(peer->ended());
  }(runtime.executor()));
}

}  // namespace

}  // namespace errors_test
