// JSON conventions of the node: ordered keys wherever order is visible,
// compact text for frames and logs, two-space pretty text for people,
// lossy replacement of invalid UTF-8 (never a throw), and a strict reader
// that can refuse duplicate keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::json {

using Json = nlohmann::ordered_json;

// Compact text, no blanks between tokens; invalid UTF-8 becomes U+FFFD.
std::string compact(const Json& v);
// Two-space indentation, no trailing newline; invalid UTF-8 becomes U+FFFD.
std::string pretty(const Json& v);

struct ParseOptions {
  bool refuse_duplicate_keys = false;
};

// Parses one JSON text. The error is a sentence naming the position.
Result<Json> parse(std::string_view text, ParseOptions opts = {});

// Typed reads that keep integers apart from floats: 5.0 is not an integer.
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::string_view> as_str(const Json& v);
std::optional<bool> as_bool(const Json& v);

// The first key of an object that is not in `allowed`, if any.
std::optional<std::string> first_unknown_key(const Json& obj, std::initializer_list<std::string_view> allowed);

// Milliseconds since the Unix epoch from the wall clock, 0 before the epoch.
std::uint64_t now_ms();

}  // namespace reda_vovu_zira::json
