// How an agent's JSON-RPC error reads for people and the service, and how to
// tell from such a text that the agent wants a login.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::acp::proto {

// The text of a response's "error" member: its message (or "agent returned
// an error"), then "; agent detail: " and the trimmed data message or reason
// when there is one, then " (code N)" when the code is a 64-bit integer.
std::string error_message(const json::Json& error);

// Whether `text` carries "(code -32000)" at its end or before "; ", " — "
// or " [ACP generation ".
bool is_auth_required(std::string_view text);

}  // namespace reda_vovu_zira::acp::proto
