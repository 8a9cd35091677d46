// A whole conversation with the agent built on the protocol's own SDK:
// initialize, a session, a prompt that reads a file and asks for permission
// while it streams updates, an unknown method, a login error, and the close.
#include "acp/proto/errors.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/proto/peer.hpp"

#include "../acp_test.hpp"

namespace sdk_agent_test {

namespace {

using namespace acp_test;

TEST(AcpSdkAgent, ConversationWithStreamedUpdatesAndAgentRequests) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The ACP_TEST_ variables configure the SDK agent for this conversation: three updates, a read
    // of notes.txt, a permission request, and logging to agent.log.
    auto child = sdk_agent(ex, {{"ACP_TEST_LOG", log.string()},
                                {"ACP_TEST_UPDATES", "3"},
                                {"ACP_TEST_READ_FILE", (root / "notes.txt").string()},
                                {"ACP_TEST_PERMISSION", "1"}});
    // The handler answers the read with fixed text and selects option "yes" for the permission
    // request. Any other callback gets method_not_found.
    auto recorder = std::make_shared<Recorder>([](const std::string& method, const Json&) -> proto::Answer {
      if (method == "fs/read_text_file") return Json{{"content", "hello from the node"}};
      if (method == "session/request_permission")
        return Json::parse(R"({"outcome":{"outcome":"selected","optionId":"yes"}})");
      return proto::ProtocolError::method_not_found();
    });
    auto peer = connect(child, recorder);

    // `request_as` turns the result into InitializeResponse. The expected version 1.2.3 and the
    // absent loadSession come from the test agent.
    auto init = co_await peer->request_as<proto::InitializeResponse>("initialize",
                                                                     proto::initialize_params("deza-vezi", "0.30.1"));
    CO_ASSERT(init.ok());
    EXPECT_EQ(init->protocol_version, 1);
    EXPECT_FALSE(init->load_session);
    EXPECT_EQ(init->agent_version, "1.2.3");

    Json new_params = Json::object();
    new_params["cwd"] = root.string();
    new_params["mcpServers"] = Json::array();
    // session/new sends the root as cwd and an empty list of MCP servers. The agent answers with
    // session id "sess-1".
    auto session = co_await peer->request("session/new", std::move(new_params));
    CO_ASSERT(session.ok());
    EXPECT_EQ((*session)["sessionId"], "sess-1");

    auto prompt_params = Json::parse(R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"hi"}]})");
    // The prompt is answered with "end_turn" only after the agent's two requests and its three
    // updates.
    auto prompt = co_await peer->request("session/prompt", std::move(prompt_params));
    CO_ASSERT(prompt.ok());
    EXPECT_EQ((*prompt)["stopReason"], "end_turn");
    // Every update the agent wrote before its answer has reached the handler.
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"prepare:fs/read_text_file", "prepare:session/request_permission",
                                        "notify:session/update", "notify:session/update", "notify:session/update"}));
    // Index 2 is the first update (index 0 is the read and 1 is the permission request). Its text
    // echoes the content the handler returned for the read, which shows the agent received that
    // answer.
    EXPECT_EQ(recorder->params()[2]["update"]["content"]["text"], "hello from the node");

    // The agent logs one JSON line per event, and "outcome" names the callback it concerns. A
    // later entry for the same method overwrites the flag.
    auto seen = json_lines(log);
    bool read_seen = false;
    bool permission_seen = false;
    for (const auto& e : seen) {
      if (e.value("outcome", "") == "fs/read_text_file") read_seen = e["result"]["content"] == "hello from the node";
      if (e.value("outcome", "") == "session/request_permission")
        permission_seen = e["result"]["outcome"]["optionId"] == "yes";
    }
    EXPECT_TRUE(read_seen);
    EXPECT_TRUE(permission_seen);

    auto unknown = co_await peer->request("_unknown/method", Json::object());
    CO_ASSERT(!unknown.ok());
    // The error text carries the quoted message, the method name and the code.
    EXPECT_EQ(unknown.error(), "\"Method not found\": _unknown/method (code -32601)");

    // Closing the peer closes the agent's input; the agent ends by itself.
    peer->close();
    // `wait_for` yields a status only if the agent exits within 10 s. The inner value is what
    // `has_value` checks for.
    auto status = co_await child.wait_for(10s);
    CO_ASSERT(status.ok() && status->has_value());
    EXPECT_TRUE((*status)->success()) << (*status)->to_string();
  }(runtime.executor(), dir.path()));
}

TEST(AcpSdkAgent, LoginErrorReadsAsAuthenticationRequired) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With ACP_TEST_AUTH_REQUIRED set, the agent accepts initialize but refuses to create a
    // session.
    auto child = sdk_agent(ex, {{"ACP_TEST_AUTH_REQUIRED", "1"}});
    // No callbacks are expected here, so the handler is `Unhandled`.
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    auto init = co_await peer->request("initialize", proto::initialize_params("deza-vezi", "0.30.1"));
    CO_ASSERT(init.ok());
    auto params = Json::parse(R"({"cwd":"/","mcpServers":[]})");
    auto session = co_await peer->request("session/new", std::move(params));
    CO_ASSERT(!session.ok());
    // The login error reads as code -32000, and `is_auth_required` recognises that text.
    EXPECT_EQ(session.error(), "Authentication required (code -32000)");
    EXPECT_TRUE(proto::is_auth_required(session.error()));
  }(runtime.executor()));
}

}  // namespace

}  // namespace sdk_agent_test
