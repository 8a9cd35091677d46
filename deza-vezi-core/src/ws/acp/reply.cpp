/*
 * Provides the shared reply tools of the ACP handlers. field reads string members of a frame.
 * reply and failure_frame build the answer objects, and send serializes one through frame() into a
 * single outbox text message, ignoring the outbox's result.
 */
#include "ws/acp/reply.hpp"

#include "ws/frame.hpp"

namespace reda_vovu_zira::ws::acp {

void send(const outbox::Sender& sender, const json::Json& value) {
  (void)sender.send(outbox::Message::text(frame(value)));
}

std::optional<std::string> code_of(std::string_view error) {
  // The prefix runs up to the first colon anywhere, so "acp_a b: c" gives "acp_a b". "timeout:
  // acp_x" gives none, and text without a colon gives none.
  const std::size_t colon = error.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = error.substr(0, colon);
  if (prefix.starts_with("acp_") || prefix.starts_with("auth_profile_")) return std::string(prefix);
  return std::nullopt;
}

json::Json failure_frame(std::string_view action, std::string_view request_id, std::string_view error,
                         const std::optional<std::string>& code) {
  json::Json f = json::Json::object();
  f["action"] = std::string(action);
  f["request_id"] = std::string(request_id);
  f["error"] = std::string(error);
  // An explicit code wins even when the text carries its own.
  if (auto c = code ? code : code_of(error)) f["error_code"] = *c;
  return f;
}

void fail(const outbox::Sender& sender, std::string_view action, std::string_view request_id, std::string_view error,
          const std::optional<std::string>& code) {
  send(sender, failure_frame(action, request_id, error, code));
}

json::Json reply(std::string_view action, std::string_view request_id, std::string_view agent,
                 std::string_view conversation_id) {
  json::Json r = json::Json::object();
  r["action"] = std::string(action);
  r["request_id"] = std::string(request_id);
  r["agent"] = std::string(agent);
  r["conversation_id"] = std::string(conversation_id);
  return r;
}

std::optional<std::string> field(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  // Non-string members read as absent. For example, a numeric request_id gives none, and handlers
  // then stay silent.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace reda_vovu_zira::ws::acp
