// Small text helpers of the host utilities: white-space trimming that knows
// the Unicode white-space characters, and a UTF-8 validity check.
#pragma once

#include <string_view>

namespace reda_vovu_zira::host {

// `s` without white space (ASCII and Unicode White_Space) at either end.
std::string_view trim_space(std::string_view s);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace reda_vovu_zira::host
