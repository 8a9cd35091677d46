// The node's own JSON reading and compact writing. The JSON library's reader
// takes its input a byte at a time through a generic adapter and copies every
// token, and its writer writes strings a byte at a time; a served call reads
// two texts and writes three, so both showed in the node's profile. These
// give exactly the library's results: the reader declines the few texts it
// leaves to the library, and the writer asks the library for the few values
// it does not write itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::json::fast {

// The value of `text` as the library reads it (duplicate keys: the last
// value, at the first one's place), when `text` is one JSON value nested at
// most kMaxDepth levels. None for any other text, and for the few valid texts
// left to the library: a leading byte order mark, a number that does not fit
// a 64-bit integer, and a fraction or exponent outside a double's normal range.
std::optional<Json> read(std::string_view text);

// Appends the compact text of `v` (json::compact's text): members in their
// kept order, strings escaped only for the quotation mark, the reverse
// solidus and control characters, invalid UTF-8 replaced by U+FFFD, written
// through a pointer into the string's room with eight plain bytes tested at a
// time. Fractions and binary values take the library's own form.
void append(std::string& out, const Json& v);
// Appends `s` as a JSON string, as `append` writes strings.
void append_string(std::string& out, std::string_view s);

}  // namespace reda_vovu_zira::json::fast
