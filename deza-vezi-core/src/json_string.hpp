// Reading one JSON string: the node's JSON reader and the speech library's
// typed reader both take their strings through it. Kept apart from
// json.hpp, which nearly every unit includes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reda_vovu_zira::json {

// Why a string could not be read.
enum class StringFault {
  none,
  unterminated,    // the text ends inside it
  control,         // a byte below 0x20
  invalid_utf8,    // a byte that does not begin well-formed UTF-8
  invalid_escape,  // an unknown escape or a bad hex digit
  lone_trailing,   // \uDC00-\uDFFF with no leading surrogate before it
  lone_leading,    // \uD800-\uDBFF not followed by a trailing one
};

struct StringEnd {
  std::size_t at;  // past the closing quote; at a fault, where it was found
  StringFault fault;
};

// Reads the string whose opening quote is text[quote] and appends its value
// to `out`: runs of plain bytes are copied whole, escapes decoded (surrogate
// pairs joined) and other bytes must form well-formed UTF-8. At a fault `at`
// is the offending byte (the escape's letter, the bad hex digit), the end of
// the text for an unterminated string, or just past the hex digits of a lone
// surrogate.
StringEnd read_string(std::string_view text, std::size_t quote, std::string& out);

}  // namespace reda_vovu_zira::json
