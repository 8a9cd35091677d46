// The frames of a conversation turn, built from its events and outcome.
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/usage/session_usage.hpp"
#include "log.hpp"
#include "ws/acp/session.hpp"
#include "ws/acp/turn.hpp"
#include "ws/slot.hpp"

namespace reda_vovu_zira::ws::acp::turn {

namespace {

std::shared_ptr<spdlog::logger> turn_frames_log() {
  // Shares its logger name with the turn handler, so messages from both files appear under one
  // logger.
  static auto l = log::get("reda_vovu_zira::ws::acp::turn");
  return l;
}

}  // namespace

json::Json event_frame(const Turn& turn, const client::AcpEvent& event) {
  // An update and a permission decision both become acp_result under the turn's request id, while
  // a permission request carries its own request id and names the turn's id as turn_request_id.
  return std::visit(
      [&turn](const auto& e) -> json::Json {
        using E = std::decay_t<decltype(e)>;
        json::Json f = json::Json::object();
        if constexpr (std::is_same_v<E, client::AcpEvent::Update>) {
          f["action"] = "acp_result";
          f["request_id"] = turn.request_id;
          f["session_update"] = e.update;
        } else if constexpr (std::is_same_v<E, client::AcpEvent::PermissionRequest>) {
          f["action"] = "acp_permission_request";
          f["request_id"] = e.request_id;
          f["agent"] = turn.agent;
          f["conversation_id"] = turn.conversation_id;
          f["turn_request_id"] = turn.request_id;
          f["tool_call"] = e.tool_call;
          f["options"] = e.options;
          f["timeout_ms"] = e.timeout_ms;
        } else {
          json::Json decided = json::Json::object();
          decided["tool_call"] = e.tool_call;
          decided["options"] = e.options;
          decided["decision"] = std::string(client::status_word(e.status));
          decided["reason"] = e.reason;
          // The decision's request id is added only when it has one; otherwise the key is left
          // out.
          if (e.request_id) decided["request_id"] = *e.request_id;
          f["action"] = "acp_result";
          f["request_id"] = turn.request_id;
          f["permission_request"] = std::move(decided);
        }
        return f;
      },
      event.event);
}

json::Json event_frame(const Turn& turn, client::AcpEvent&& event) {
  auto* update = std::get_if<client::AcpEvent::Update>(&event.event);
  // Only an update gains from moving its payload; every other event falls back to the copying
  // overload.
  if (update == nullptr) return event_frame(turn, std::as_const(event));
  json::Json f = json::Json::object();
  // Room for the record's stamps and the session's usage keys, so that the
  // update is never copied as the frame grows.
  f.get_ref<json::Json::object_t&>().reserve(16);
  f["action"] = "acp_result";
  f["request_id"] = turn.request_id;
  f["session_update"] = std::move(update->update);
  return f;
}

json::Json done_frame(std::string_view request_id, const types::PromptOutcome& outcome) {
  json::Json f = json::Json::object();
  f["action"] = "acp_result";
  f["request_id"] = std::string(request_id);
  f["stop_reason"] = outcome.stop_reason;
  f["done"] = true;
  // An empty session id is left out rather than sent as an empty string.
  if (!outcome.session_id.empty()) f["session_id"] = outcome.session_id;
  if (outcome.usage) outcome.usage->project(f);
  // Written after the projection, so if the session usage had also written a "usage" key, this
  // value replaces it.
  if (outcome.extra) f["usage"] = *outcome.extra;
  return f;
}

void attach_result(json::Json& frame, const std::optional<json::Json>& snapshot) {
  // Only a finished snapshot lends its keys; a running, queued or malformed snapshot leaves the
  // frame unchanged.
  if (!snapshot || !snapshot->is_object()) return;
  auto state = snapshot->find("state");
  if (state == snapshot->end() || !state->is_string() || *state != "finished") return;
  static constexpr const char* kResultKeys[] = {
      "session_id",     "session_epoch",   "model",        "adapter_info",  "usage_protocol", "usage_report",
      "agent",          "conversation_id", "turn_id",      "result_id",     "generation",     "result_protocol",
      "replayed",       "replay_protocol", "last_sequence", "retention_secs", "text",          "text_truncated",
      "interrupted",    "continuation",    "continued_from", "tool_checkpoint"};
  // Keys missing from the snapshot are skipped, and present ones overwrite the frame's own, so the
  // snapshot's session_id or text_truncated wins over the values already set.
  for (const char* key : kResultKeys)
    if (auto it = snapshot->find(key); it != snapshot->end()) frame[key] = *it;
}

void emit(std::string_view request_id, std::atomic<bool>& dropped, const json::Json& frame) {
  note_sent(request_id, dropped, ws::send(frame));
}

void note_sent(std::string_view request_id, std::atomic<bool>& dropped, bool sent) {
  // dropped records whether the turn is currently losing frames; exchange makes each change log
  // once, so a run of lost frames warns a single time and the first delivery after it logs the
  // recovery once.
  if (sent) {
    if (dropped.exchange(false)) turn_frames_log()->info("acp: turn '{}' is being heard again", request_id);
  } else if (!dropped.exchange(true)) {
    turn_frames_log()->warn("acp: frames of turn '{}' are being dropped — no socket is open", request_id);
  }
}

Result<std::optional<std::uint64_t>> issue_time(const json::Json& frame) {
  // Only presence is tested here, so a null key still counts as given and
  // {"admission_protocol":null} alone is refused.
  const bool has_protocol = frame.contains("admission_protocol");
  const bool has_time = frame.contains("issued_at_ms");
  if (!has_protocol && !has_time) return std::optional<std::uint64_t>{};
  auto refuse = [] { return reda_vovu_zira::fail("admission protocol 1 requires the original issued_at_ms timestamp"); };
  if (!has_protocol || !has_time) return refuse();
  const json::Json& protocol = frame["admission_protocol"];
  // 1.0 or "1" fail the integer check and are refused.
  if (!protocol.is_number_integer() || protocol != 1) return refuse();
  auto time = session::whole_number(frame, "issued_at_ms");
  // A time of 0 is refused, and -5 fails whole_number, while 1 passes as the issue time.
  if (!time || *time == 0) return refuse();
  return std::optional<std::uint64_t>(*time);
}

}  // namespace reda_vovu_zira::ws::acp::turn
