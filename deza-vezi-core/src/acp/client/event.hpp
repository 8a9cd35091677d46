// What a running turn's event sink receives from the client handler: the
// agent's session updates, permission requests forwarded to the service, and
// every permission decision.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"

namespace reda_vovu_zira::acp::client {

// How a permission request was decided.
enum class PermissionStatus { allowed, rejected, cancelled };

// "allowed", "rejected" or "cancelled".
std::string_view status_word(PermissionStatus s);

struct AcpEvent {
  // The "update" object of a "session/update" notification.
  struct Update {
    json::Json update;
  };
  // A request forwarded to the service that now waits for its answer.
  struct PermissionRequest {
    std::string request_id;
    json::Json tool_call;  // null when it could not be encoded
    json::Json options;    // null when they could not be encoded
    std::uint64_t timeout_ms = 300000;
  };
  // A decided request, whatever decided it.
  struct PermissionDecision {
    std::string reason;
    std::optional<std::string> request_id;
    json::Json tool_call;
    json::Json options;
    PermissionStatus status = PermissionStatus::cancelled;
  };

  std::variant<Update, PermissionRequest, PermissionDecision> event;
};

// The sink a turn installs: a shared callable taking one event. It runs on
// the caller's thread, outside every lock of the session table.
using EventSink = std::shared_ptr<const std::function<void(AcpEvent)>>;

}  // namespace reda_vovu_zira::acp::client
