// The session and settings frames: each reads its keys before the agent is
// looked up, then asks the agent's session layer and answers once.
#include "ws/acp/session.hpp"

#include <utility>

#include "acp/open_session.hpp"
#include "acp/session_calls.hpp"
#include "ws/acp/reply.hpp"

namespace reda_vovu_zira::ws::acp::session {

namespace core = reda_vovu_zira::acp;

namespace {

// The addressed request of a frame that names a conversation the service may
// use; none once the frame has been answered (or must stay silent).
std::optional<Addressed> conversation_request(const outbox::Sender& sender, std::string_view action,
                                              const json::Json& frame) {
  // Refusals happen before any agent lookup.
  auto request = addressed(sender, action, frame);
  if (!request) return std::nullopt;
  // A reserved conversation is refused with the config-invalid code.
  if (auto refusal = reserved_conversation(request->conversation_id)) {
    fail(sender, action, request->request_id, *refusal, std::string(kConfigInvalid));
    return std::nullopt;
  }
  return request;
}

}  // namespace

// The options are read and checked before the session is opened; bad options are refused with the
// config-invalid code.
boost::asio::awaitable<void> open(outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_session";
  auto request = conversation_request(sender, action, frame);
  if (!request) co_return;
  auto options = open_options(frame);
  if (!options.ok()) {
    fail(sender, action, request->request_id, options.error(), std::string(kConfigInvalid));
    co_return;
  }
  auto opened = co_await core::open_session(request->agent, request->conversation_id, std::move(options).value());
  if (!opened.ok()) {
    // The session layer's error passes through, and code_of may derive its error code.
    fail(sender, action, request->request_id, opened.error());
    co_return;
  }
  // The success reply is the common agent reply extended with the configuration the opened session
  // reports.
  send(sender, with_config(reply(action, request->request_id, request->agent, request->conversation_id),
                           opened.value()));
}

boost::asio::awaitable<void> close(outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_session_closed";
  auto request = conversation_request(sender, action, frame);
  if (!request) co_return;
  auto closed = co_await core::close_session(request->agent, request->conversation_id);
  if (!closed.ok()) {
    fail(sender, action, request->request_id, closed.error());
    co_return;
  }
  json::Json answer = reply(action, request->request_id, request->agent, request->conversation_id);
  // "closed" carries the session layer's answer as is.
  answer["closed"] = closed.value();
  send(sender, answer);
}

boost::asio::awaitable<void> config_get(outbox::Sender sender, json::Json frame) {
  // Shares answer_with_config and the "acp_config" action with config_set, so reads and writes
  // answer in one shape.
  auto request = conversation_request(sender, "acp_config", frame);
  if (!request) co_return;
  auto result = co_await core::session_config(request->agent, request->conversation_id);
  answer_with_config(sender, *request, result);
}

boost::asio::awaitable<void> config_set(outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_config";
  auto request = conversation_request(sender, action, frame);
  if (!request) co_return;
  // The change is parsed before the session layer is asked, so a malformed change never reaches
  // the agent.
  auto change = config_change(frame);
  if (!change.ok()) {
    fail(sender, action, request->request_id, change.error(), std::string(kConfigInvalid));
    co_return;
  }
  auto result =
      co_await core::set_session_config(request->agent, request->conversation_id, std::move(change).value());
  answer_with_config(sender, *request, result);
}

// Names only an agent, not a conversation, so the reserved-conversation check does not apply here.
boost::asio::awaitable<void> config_options(outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_config_options";
  auto request_id = field(frame, "request_id");
  if (!request_id) co_return;
  auto agent = field(frame, "agent");
  if (!agent) {
    fail(sender, action, *request_id, "no agent id in the request", std::string("acp_agent_missing"));
    co_return;
  }
  // Asks the agent for the configuration options it offers; a failure is answered with the agent's
  // error text.
  auto offered = co_await core::agent_config_options(*agent);
  if (!offered.ok()) {
    fail(sender, action, *request_id, offered.error());
    co_return;
  }
  send(sender, options_frame(action, *request_id, *agent, offered.value()));
}

}  // namespace reda_vovu_zira::ws::acp::session
