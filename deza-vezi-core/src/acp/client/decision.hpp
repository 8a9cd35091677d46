// The outcome of one permission decision and the choice of an option by the
// node's own policy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acp/client/event.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::client {

// One option the agent offered: "optionId", "name" and "kind" ("allow_once",
// "allow_always", "reject_once" or "reject_always").
struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

struct Decision {
  std::optional<std::string> option_id;  // none: answered as cancelled
  PermissionStatus status = PermissionStatus::cancelled;
  std::string reason;
  std::optional<std::string> request_id;  // set when the request was forwarded
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The first "allow_once" ("reject_once" when denying), else the first
// "allow_always" ("reject_always"); "node policy: allow" / "node policy:
// deny". Without one: cancelled, "node policy could not be applied: the agent
// offered no matching option".
Decision by_policy(const std::vector<PermissionOption>& options, bool allow);

// The protocol's permission response: {"outcome":{"outcome":"selected",
// "optionId":…}} or {"outcome":{"outcome":"cancelled"}}.
json::Json permission_response(const std::optional<std::string>& option_id);

}  // namespace reda_vovu_zira::acp::client
