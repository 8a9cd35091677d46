// The conversation turn frames: "acp_request" runs one prompt turn on a
// running agent and streams its numbered updates, permission requests and
// decisions, then exactly one final frame, to whatever presence link is
// current when each is sent; "acp_cancel" cancels a conversation's running
// turn; "acp_permission_response" hands the service's answer to a waiting
// permission request. Only the final frame and the failures of the request's
// own keys are built here without the agent; the rest follows the turn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/client/event.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"

namespace reda_vovu_zira::ws::acp::turn {

namespace types = reda_vovu_zira::acp::types;
namespace client = reda_vovu_zira::acp::client;

// The identity of one socket turn; a one-off conversation's id is
// "request:" followed by the request id.
struct Turn {
  std::string request_id;
  std::string agent;
  std::string conversation_id;
};

// The frame of one event: an update or permission decision "acp_result", or
// an "acp_permission_request".
json::Json event_frame(const Turn& turn, const client::AcpEvent& event);
// The same, taking the update's value instead of copying it.
json::Json event_frame(const Turn& turn, client::AcpEvent&& event);
// {"action":"acp_result","request_id","stop_reason","done":true, "session_id"?,
// the session usage's keys?, "usage"?}.
json::Json done_frame(std::string_view request_id, const types::PromptOutcome& outcome);
// Copies the result keys of a finished turn's snapshot into `frame`.
void attach_result(json::Json& frame, const std::optional<json::Json>& snapshot);

// Offers the frame to the current link; logs once when a turn's frames begin
// to be lost for want of a link, and once when they are heard again.
void emit(std::string_view request_id, std::atomic<bool>& dropped, const json::Json& frame);
// The logging half of `emit`, for a frame offered another way: `sent` tells
// whether the link took it.
void note_sent(std::string_view request_id, std::atomic<bool>& dropped, bool sent);

// The issue time of an admission: none when neither "admission_protocol" nor
// "issued_at_ms" is given; otherwise both are needed, the protocol the
// integer 1 and the time a positive integer; the refusal's code is
// "acp_admission_invalid".
Result<std::optional<std::uint64_t>> issue_time(const json::Json& frame);

boost::asio::awaitable<void> handle(Ctx ctx, json::Json frame);
boost::asio::awaitable<void> cancel(json::Json frame);
void permission_response(const json::Json& frame);

}  // namespace reda_vovu_zira::ws::acp::turn
