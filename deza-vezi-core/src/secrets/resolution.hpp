// Secret references: `secret://<alias>/<field>` names one field of one alias of
// the secret catalog without carrying its value. Parsing, the field-name rule,
// and the refusal of references in ordinary tool arguments.
#pragma once

#include <string_view>
#include <utility>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::secrets::resolution {

inline constexpr std::string_view kPrefix = "secret://";
inline constexpr std::string_view kMalformed = "malformed secret reference";
inline constexpr std::string_view kInValue = "secret references require the authenticated HTTP or protected browser executor";
inline constexpr std::string_view kInName = "secret references are not ordinary tool arguments";

struct Reference {
  std::string_view alias;
  std::string_view field;
};

// Alias and field as views into `text`, or "malformed secret reference".
Result<Reference> parse_reference(std::string_view text);

// 1 to 256 bytes of UTF-8, no control character (U+0000-U+001F,
// U+007F-U+009F), no "#" or "?", and no empty, "." or ".." piece between "/".
bool valid_field(std::string_view field);

// Fails when any string value (kInValue) or object member name (kInName) of
// `value` contains "secret://", depth first in document order.
Status reject_references(const json::Json& value);

}  // namespace reda_vovu_zira::secrets::resolution
