// The frame envelope of the presence link: one JSON object per WebSocket text
// message. Outgoing frames name their kind in "action", incoming ones in "type".
#pragma once

#include <string>

#include "json.hpp"

namespace reda_vovu_zira::ws {

// The compact text of `value` (no blanks, members in insertion order): the
// payload of one text message. Cannot fail; invalid UTF-8 becomes U+FFFD.
std::string frame(const json::Json& value);

}  // namespace reda_vovu_zira::ws
