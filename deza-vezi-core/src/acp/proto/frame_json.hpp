// Reading the JSON of one incoming frame: exactly one JSON value with white
// space around it. Accepts exactly what the JSON library's strict reader
// accepts and builds the same value (non-negative integers unsigned, negative
// ones signed, integers beyond 64 bits as floats, a repeated key keeping its
// first place and its last value), but scans long strings a word at a time,
// which matters for frames of several mebibytes. A value nested deeper than
// json::kMaxDepth is refused like one that does not parse.
#pragma once

#include <optional>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::acp::proto {

// The value, or nothing when `text` is not one JSON value or nests too deep.
std::optional<json::Json> parse_frame(std::string_view text);

}  // namespace reda_vovu_zira::acp::proto
