/*
 * Turns the core's notifications into log lines on the "deza_vezi::events" logger and into counts
 * or states on the status writer, and hands realtime transcription frames to the session callback.
 * Record fields are read leniently through `member`, so a malformed record still logs, with "?" in
 * place of each missing field. Screen capture is always refused on this host.
 */
#include "events/cli_events.hpp"

#include <utility>

#include "log.hpp"

namespace deza_vezi::events {
namespace {

namespace json = reda_vovu_zira::json;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

auto cli_events_log() { return reda_vovu_zira::log::get("deza_vezi::events"); }

// A member of an event record, used only when it is a JSON string.
std::string member(const json::Json& record, const char* key) {
  // A non-object record, a missing key or a non-string value all give "?".
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

}  // namespace

CliEvents::CliEvents(status::Writer status, TranscriptionSessions sessions)
    : status_(std::move(status)), sessions_(std::move(sessions)) {}

void CliEvents::ws_status(std::string_view status) {
  if (status == "unauthorized") {
    // An unauthorized status gets a warning with the re-pair hint, but it is passed to the status
    // writer like any other.
    cli_events_log()->warn("ws: unauthorized — the token is no longer accepted. Re-pair with `deza-vezi pair`.");
  } else {
    cli_events_log()->info("ws: {}", status);
  }
  status_.set_ws(status);
}

// Only the frame's type is logged, and only at debug level.
void CliEvents::ws_event(json::Json frame) { cli_events_log()->debug("ws event: {}", member(frame, "type")); }

void CliEvents::tool_call(json::Json record) {
  std::string tool = member(record, "tool");
  cli_events_log()->info("tool call: {} [{}]", tool, member(record, "status"));
  status_.record_tool(tool);
}

void CliEvents::inference_log(json::Json record) {
  cli_events_log()->info("inference: {} [{}]", member(record, "model"), member(record, "status"));
  status_.record_inference();
}

void CliEvents::acp_start() {
  cli_events_log()->info("acp: turn started");
  status_.acp_start();
}

void CliEvents::acp_log(json::Json record) {
  // The warning line is used only when `error` is a string; any other `error` value logs as a
  // normal record.
  if (record.is_object() && record.contains("error") && record["error"].is_string()) {
    cli_events_log()->warn("acp: {} [{}] {}", member(record, "agent"), member(record, "status"), member(record, "error"));
  } else {
    cli_events_log()->info("acp: {} [{}]", member(record, "agent"), member(record, "status"));
  }
  status_.record_acp();
}

void CliEvents::inference_start() {
  cli_events_log()->info("inference: started");
  status_.inference_start();
}

void CliEvents::transcribe_start() {
  cli_events_log()->info("transcribe: started");
  status_.transcribe_start();
}

void CliEvents::transcribe_model_state(std::string_view state) { status_.set_transcribe_model_state(state); }

void CliEvents::transcribe_log(json::Json record) {
  cli_events_log()->info("transcribe: {} [{}]", member(record, "file"), member(record, "status"));
  status_.record_transcribe();
}

void CliEvents::transcription_event(json::Json frame) {
  // Without a session callback, frames are dropped silently.
  if (!sessions_) return;
  // The callback may queue nothing; a log line appears only when it returns a job id.
  if (auto job = sessions_(std::move(frame))) cli_events_log()->info("transcribe: ws job {} queued", *job);
}

// The ACP agent and profile requests live in events/acp_requests.cpp.

Result<std::vector<std::uint8_t>> CliEvents::capture_screen() {
  return fail("screen capture is not supported on this host");
}

}  // namespace deza_vezi::events
