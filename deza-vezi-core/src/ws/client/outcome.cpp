#include "ws/client/outcome.hpp"

namespace reda_vovu_zira::ws::client {

// The return after the switch covers values outside the enumerators.
std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::reconnect: return "reconnect";
    case Outcome::stop: return "stop";
    case Outcome::policy: return "policy";
    case Outcome::not_provisioned: return "not_provisioned";
  }
  return "reconnect";
}

// Closing without a frame reconnects, as does any close code other than 1008 or 4404.
Outcome close_outcome(const std::optional<boost::beast::websocket::close_reason>& reason) {
  if (!reason) return Outcome::reconnect;
  switch (reason->code) {
    case 1008: return Outcome::policy;
    case 4404: return Outcome::not_provisioned;
    default: return Outcome::reconnect;
  }
}

// Only 401 and 403 count as refusals; a status of 0 or any other code keeps the text, so that
// attempt is retried.
ConnectError classify_connect_error(unsigned http_status, std::string text) {
  if (http_status == 401 || http_status == 403) return Rejected{http_status};
  return ConnectError(std::in_place_type<std::string>, std::move(text));
}

}  // namespace reda_vovu_zira::ws::client
