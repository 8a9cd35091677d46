// The NUL byte guard of the JSON readers. No JSON text holds a NUL byte (a
// string must escape it), but the JSON library's reader takes one for the end
// of the input and would accept `{"a":1}<NUL>anything` as `{"a":1}`; every
// reader of outside JSON refuses such a text, as json::parse and json::read
// do. Kept apart from json.hpp, which nearly every unit includes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reda_vovu_zira::json {

// The offset of the first NUL byte, or none.
std::optional<std::size_t> nul_byte(std::string_view text);

// "a NUL byte at line L, column C" for that offset.
std::string nul_byte_message(std::string_view text, std::size_t offset);

}  // namespace reda_vovu_zira::json
