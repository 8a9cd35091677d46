/*
 * Chooses an offered option by the node's own allow or deny policy, and builds the protocol's
 * permission response from a chosen option id or its absence.
 */
#include "acp/client/decision.hpp"

namespace reda_vovu_zira::acp::client {

Decision by_policy(const std::vector<PermissionOption>& options, bool allow) {
  const std::string_view once = allow ? "allow_once" : "reject_once";
  const std::string_view always = allow ? "allow_always" : "reject_always";
  const PermissionOption* found = nullptr;
  for (const auto& o : options) {
    if (o.kind == once) {
      found = &o;
      break;
    }
  }
  // A once kind wins over an always kind wherever they stand: options [allow_always, allow_once]
  // with allow pick allow_once.
  if (found == nullptr) {
    for (const auto& o : options) {
      if (o.kind == always) {
        found = &o;
        break;
      }
    }
  }
  Decision d;
  // No option of either kind, e.g. an empty list: answered as cancelled with no option id.
  if (found == nullptr) {
    d.status = PermissionStatus::cancelled;
    d.reason = "node policy could not be applied: the agent offered no matching option";
    return d;
  }
  d.option_id = found->option_id;
  d.status = allow ? PermissionStatus::allowed : PermissionStatus::rejected;
  d.reason = allow ? "node policy: allow" : "node policy: deny";
  return d;
}

json::Json permission_response(const std::optional<std::string>& option_id) {
  json::Json outcome = json::Json::object();
  if (option_id) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *option_id;
  } else {
    outcome["outcome"] = "cancelled";
  }
  json::Json out = json::Json::object();
  out["outcome"] = std::move(outcome);
  return out;
}

}  // namespace reda_vovu_zira::acp::client
