/*
 * Classifies one JSON-RPC message for a connection's request table without touching the table: the
 * caller supplies whether a key is held and how many tasks it keeps.
 */
#include "ws/mcp_admission.hpp"

namespace reda_vovu_zira::ws::mcp_requests {

using json::Json;

// Keys are compact JSON text, so the id 7 and the id "7" give different keys; the byte limit
// counts the unescaped string. Other id types give nothing.
std::optional<std::string> request_key(const Json& id, const Limits& limits) {
  if (id.is_number_integer()) return json::compact(id);
  if (id.is_string() && id.get_ref<const std::string&>().size() <= limits.max_id_bytes) return json::compact(id);
  return std::nullopt;
}

// A cancellation is recognised before any id is read. A held key is ignored before the limit is
// checked; with the default limits, 32 held tasks refuse the next new id.
Admission admit(const Json& message, const std::function<bool(const std::string&)>& held, std::size_t tasks,
                const Limits& limits) {
  using Kind = Admission::Kind;
  if (!message.is_object()) return {};

  auto method = message.find("method");
  if (method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "notifications/cancelled") {
    static const Json::json_pointer kRequestId("/params/requestId");
    if (!message.contains(kRequestId)) return {};
    auto key = request_key(message.at(kRequestId), limits);
    if (!key) return {};
    return {Kind::cancel, std::move(*key)};
  }

  auto id = message.find("id");
  if (id == message.end()) return {};
  auto key = request_key(*id, limits);
  if (!key || held(*key)) return {};
  if (tasks >= limits.max_in_flight) return {Kind::refuse, std::move(*key)};
  return {Kind::run, std::move(*key)};
}

// Echoes the id exactly as received.
Json too_many(const Json& id) {
  Json error = Json::object();
  error["code"] = kTooManyCode;
  error["message"] = kTooMany;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = std::move(error);
  return response;
}

}  // namespace reda_vovu_zira::ws::mcp_requests
