// The host event interface: how the node core tells the host program what
// happened (link status, tool calls, inference, transcription, ACP turns) and
// asks it for what only the host can do (the configured ACP agents and auth
// profiles, screen capture). The host implements it once and hands the core
// one shared handle; every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

// The ACP records that cross the interface are defined with the ACP
// configuration, catalog and profile modules; only their names are needed here.
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
enum class Installed;
struct AcpEdit;
}  // namespace reda_vovu_zira::acp::types
namespace reda_vovu_zira::acp::catalog::pin {
struct Repinned;
}  // namespace reda_vovu_zira::acp::catalog::pin
namespace reda_vovu_zira::acp::profile::request {
struct Request;
struct Reply;
}  // namespace reda_vovu_zira::acp::profile::request

namespace reda_vovu_zira::host {

class RadiEvents {
 public:
  virtual ~RadiEvents() = default;

  // Notifications (1-11): the core never waits for an answer; they must
  // return promptly. Operations 2 and 11 run on the link task itself.

  // 1. The presence link's status changed ("connecting", "open", "closed",
  //    "unavailable", "unauthorized").
  virtual void ws_status(std::string_view status) = 0;
  // 2. An incoming frame whose "type" no handler takes.
  virtual void ws_event(json::Json frame) = 0;
  // 3. A tool call ended: the record carries "tool" and "status" ("ok"/"error").
  virtual void tool_call(json::Json record) = 0;
  // 4. A streamed inference ended: the record carries "model" and "status".
  virtual void inference_log(json::Json record) = 0;
  // 5. An ACP prompt turn started.
  virtual void acp_start() = 0;
  // 6. An ACP prompt turn ended: "agent", "status" and, on failure, "error".
  virtual void acp_log(json::Json record) = 0;
  // 7. An inference request started.
  virtual void inference_start() = 0;
  // 8. A transcription job started.
  virtual void transcribe_start() = 0;
  // 9. The speech model's loading state.
  virtual void transcribe_model_state(std::string_view state) = 0;
  // 10. A transcription job ended: "file" and "status".
  virtual void transcribe_log(json::Json record) = 0;
  // 11. A realtime transcription frame.
  virtual void transcription_event(json::Json frame) = 0;

  // Requests (12-20): the result becomes the reply frame, an error text its
  // error. They may block; the core calls them from the blocking pool
  // (acp_installed from its task). 15-19 change config.toml.

  // 12.
  virtual Result<acp::profile::request::Reply> acp_profile_request(acp::profile::request::Request request) = 0;
  // 13. The configured agents, in file order.
  virtual std::vector<acp::types::AcpAgentConfig> acp_configured() = 0;
  // 14. Their ids, in the same order.
  virtual std::vector<std::string> acp_installed() = 0;
  // 15. Adds the catalog entry, or enables or re-pins the configured one.
  virtual Result<acp::types::Installed> acp_install(const acp::types::AcpAgentConfig& entry) = 0;
  // 16. Whether an agent was removed.
  virtual Result<bool> acp_uninstall(std::string_view id) = 0;
  // 17.
  virtual Status acp_set_enabled(std::string_view id, bool enabled) = 0;
  // 18. The agent's configuration after the edit.
  virtual Result<acp::types::AcpAgentConfig> acp_edit(std::string_view id, const acp::types::AcpEdit& edit) = 0;
  // 19.
  virtual Result<acp::catalog::pin::Repinned> acp_update(std::string_view id) = 0;
  // 20. PNG image bytes.
  virtual Result<std::vector<std::uint8_t>> capture_screen() = 0;
};

// The shared handle the core keeps.
using RadiEventsHandle = std::shared_ptr<RadiEvents>;

}  // namespace reda_vovu_zira::host
