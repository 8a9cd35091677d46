// A cheap look at how deeply a JSON text nests, so values from outside can be
// refused before a parser builds (and later destroys) a value deeper than the
// node is willing to recurse through.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::json {

// The nesting cap for JSON read from files, frames and peers.
inline constexpr std::size_t MAX_DEPTH = 128;

// True when no array or object in `text` opens deeper than `max_depth`
// levels. Brackets inside strings do not count; the text need not be valid.
bool depth_within(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// Parses `text` when it is valid JSON nested no deeper than `max_depth`;
// none otherwise. Never throws.
std::optional<Json> parse_capped(std::string_view text, std::size_t max_depth = MAX_DEPTH);

}  // namespace reda_vovu_zira::json
