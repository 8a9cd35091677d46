// The compact JSON writing of the state file: json::compact's text appended
// to a buffer without copying values (the writer is json_fast.hpp's).
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::acp::record::writer {

// Appends the compact text of `v`.
void value(std::string& out, const json::Json& v);
// Appends `s` as a JSON string (invalid UTF-8 replaced as json::compact does).
void string(std::string& out, std::string_view s);
// The length of `s` written as a JSON string, quotes and escapes included.
std::size_t string_bytes(std::string_view s);
// The compact text of `v` (equal to json::compact(v)).
std::string compact(const json::Json& v);

}  // namespace reda_vovu_zira::acp::record::writer
