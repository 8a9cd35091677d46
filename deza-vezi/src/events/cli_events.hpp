// This program's host event sink: the core's notifications become log lines
// and changes of the live status file, realtime transcription frames go to
// the speech sessions, and the service's requests about ACP agents and auth
// profiles are answered here. One instance is shared by every task.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/events.hpp"
#include "json.hpp"
#include "status/writer.hpp"

namespace deza_vezi::events {

// Hands one realtime transcription frame to the speech service's session
// table; gives the id of the transcription job it queued, if any.
using TranscriptionSessions = std::function<std::optional<std::string>(reda_vovu_zira::json::Json frame)>;

class CliEvents final : public reda_vovu_zira::host::RadiEvents {
 public:
  CliEvents(status::Writer status, TranscriptionSessions sessions);

  void ws_status(std::string_view status) override;
  void ws_event(reda_vovu_zira::json::Json frame) override;
  void tool_call(reda_vovu_zira::json::Json record) override;
  void inference_log(reda_vovu_zira::json::Json record) override;
  void acp_start() override;
  void acp_log(reda_vovu_zira::json::Json record) override;
  void inference_start() override;
  void transcribe_start() override;
  void transcribe_model_state(std::string_view state) override;
  void transcribe_log(reda_vovu_zira::json::Json record) override;
  void transcription_event(reda_vovu_zira::json::Json frame) override;

  reda_vovu_zira::Result<reda_vovu_zira::acp::profile::request::Reply> acp_profile_request(
      reda_vovu_zira::acp::profile::request::Request request) override;
  std::vector<reda_vovu_zira::acp::types::AcpAgentConfig> acp_configured() override;
  std::vector<std::string> acp_installed() override;
  reda_vovu_zira::Result<reda_vovu_zira::acp::types::Installed> acp_install(
      const reda_vovu_zira::acp::types::AcpAgentConfig& entry) override;
  reda_vovu_zira::Result<bool> acp_uninstall(std::string_view id) override;
  reda_vovu_zira::Status acp_set_enabled(std::string_view id, bool enabled) override;
  reda_vovu_zira::Result<reda_vovu_zira::acp::types::AcpAgentConfig> acp_edit(
      std::string_view id, const reda_vovu_zira::acp::types::AcpEdit& edit) override;
  reda_vovu_zira::Result<reda_vovu_zira::acp::catalog::pin::Repinned> acp_update(std::string_view id) override;
  reda_vovu_zira::Result<std::vector<std::uint8_t>> capture_screen() override;

 private:
  status::Writer status_;
  TranscriptionSessions sessions_;
};

}  // namespace deza_vezi::events
