/*
 * Sorts one parsed message by its members. A string method makes a request when an id is present
 * and a notification when it is not. Without a method, an id with exactly one of result or error
 * makes a response. Anything else stays invalid.
 */
#include "mcp/message.hpp"

#include <optional>
#include <string>
#include <utility>

namespace reda_vovu_zira::mcp {

using json::Json;

Incoming classify(Json& msg) {
  using Kind = Incoming::Kind;
  Incoming out;
  if (!msg.is_object()) return out;
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") return out;

  auto method = msg.find("method");
  auto id = msg.find("id");
  if (method != msg.end()) {
    if (!method->is_string()) return out;
    if (id == msg.end()) {
      out.kind = Kind::notification;
      return out;
    }
    // A request id must be a string or an integer; an id of 1.5 or null leaves the message
    // invalid.
    if (!id->is_string() && !id->is_number_integer()) return out;
    out.kind = Kind::request;
    out.id = *id;
    out.ping = method->get_ref<const std::string&>() == "ping";
    return out;
  }
  auto result = msg.find("result");
  auto error = msg.find("error");
  // "result" and "error" together, or neither of them, leave the message invalid, as does a
  // missing id.
  if (id == msg.end() || (result != msg.end()) == (error != msg.end())) return out;
  std::optional<std::int64_t> key = json::as_i64(*id);
  // An id that json::as_i64 gives no value for, such as a string id, makes the message stray
  // rather than a response.
  if (!key) {
    out.kind = Kind::stray;
    return out;
  }
  out.kind = Kind::response;
  out.response_to = *key;
  if (result != msg.end()) {
    out.reply = std::move(*result);
    return out;
  }
  const Json& e = *error;
  // {"code":-32601,"message":"x"} becomes "MCP error -32601: x"; an error without a string message
  // is shown as its compact JSON, and one without a code as "?".
  std::string code = e.is_object() && e.contains("code") ? json::compact(e["code"]) : "?";
  std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                         ? e["message"].get<std::string>()
                         : json::compact(e);
  out.reply = fail("MCP error {}: {}", code, text);
  return out;
}

}  // namespace reda_vovu_zira::mcp
