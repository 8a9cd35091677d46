// The method router of the node's MCP server: turns one JSON-RPC request from
// an "mcp" frame into its response by calling the method's handler, and shapes
// the reply frame that carries the response back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "ws/ctx.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

namespace asio = boost::asio;

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kResourceError = -32002;
inline constexpr std::string_view kOversized = "tool result exceeds the socket frame limit";

// The response to `message`, or nothing when it has no usable "id".
asio::awaitable<std::optional<json::Json>> handle(Ctx ctx, json::Json message);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":text}}
json::Json error_response(const json::Json& id, int code, std::string_view text);

// The text of the reply frame {"action":"mcp","payload":response}.
std::string reply_text(json::Json response);
// reply_text of the success response {"jsonrpc":"2.0","id":id,"result":result},
// written straight from its parts.
std::string success_reply_text(const json::Json& id, const json::Json& result);

// The reply frame's text for `message` (handle, then bounded_reply), or
// nothing when it has no usable "id". A "tools/call" whose reply would exceed
// `max_bytes` is answered with the error result of kOversized and recorded
// with that error, not as "ok".
asio::awaitable<std::optional<std::string>> reply(Ctx ctx, json::Json message, std::size_t max_bytes);

// reply_text, unless that text exceeds `max_bytes`: then the reply of a
// "tools/call" carries an error result and any other reply the error -32002,
// both saying the result exceeds the socket frame limit, so the link stays up.
std::string bounded_reply(std::string_view method, json::Json response, std::size_t max_bytes);

}  // namespace reda_vovu_zira::ws::radi_mcp
