// How one presence connection ended, and how a failed connection attempt is
// classed: the service refusing the token (HTTP 401 or 403) ends the link for
// good; every other failure is retried after the back-off.
#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace reda_vovu_zira::ws::client {

enum class Outcome {
  reconnect,        // writer ended, silence, read error, end of stream, an ordinary close
  stop,             // the link's stop signal fired, or it stopped being current
  policy,           // close code 1008
  not_provisioned,  // close code 4404: the feature is off for this principal
};

std::string_view to_string(Outcome outcome);

// The outcome of a close frame (none: the stream closed without one).
Outcome close_outcome(const std::optional<boost::beast::websocket::close_reason>& reason);

// The token was refused (HTTP 401 or 403 answered the handshake).
struct Rejected {
  unsigned status = 0;
};

// A failed attempt: a refusal, or the text that explains the failure.
using ConnectError = std::variant<Rejected, std::string>;

// An HTTP status answering the handshake (0 when none arrived) and the
// failure's text: 401 and 403 are refusals, anything else keeps its text.
ConnectError classify_connect_error(unsigned http_status, std::string text);

}  // namespace reda_vovu_zira::ws::client
