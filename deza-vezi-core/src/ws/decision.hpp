// The "decision_request" frame handler: validates the request, takes the
// decision slot, resolves the configured decision model and answers with one
// "decision_result" frame (typed answers or a refusal with its code).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "decision/decision.hpp"
#include "json.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::decision {

// The decision result with "action" and "request_id" appended.
json::Json result_frame(std::string_view request_id, json::Json result);
// {"action","request_id","error","error_code"}.
json::Json refusal_frame(std::string_view request_id, const reda_vovu_zira::decision::Refusal& refusal);

// The blocking job of one request.
std::variant<json::Json, reda_vovu_zira::decision::Refusal> answer(const std::string& model_id,
                                                                   const std::string& model_path,
                                                                   const json::Json& body);

// The handler task of one frame.
boost::asio::awaitable<void> handle(json::Json frame, Ctx ctx, outbox::Sender sender);

// Starts the handler task of one frame on `ex` and returns at once.
void spawn(const boost::asio::any_io_executor& ex, const Ctx& ctx, const outbox::Sender& sender, json::Json frame);

// Installs the "decision_request" route; its tasks run on `ex`.
void install(const boost::asio::any_io_executor& ex);

}  // namespace reda_vovu_zira::ws::decision
