// Small text helpers of the host utilities: white-space trimming that knows
// the Unicode white-space characters, a UTF-8 validity check, and the one
// function that makes outside text safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace reda_vovu_zira::host {

// `s` without white space (ASCII and Unicode White_Space) at either end.
std::string_view trim_space(std::string_view s);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// `s` with every character a terminal would act on made visible: C0 controls
// except newline and tab, DEL and bytes that are not well-formed UTF-8 become
// "\xNN"; the C1 controls (U+0080..U+009F) become "\u00NN". Everything else,
// multi-byte characters included, is kept. For text from outside (servers,
// agents, the service) on its way to a terminal; files, JSON and piped output
// stay raw.
std::string visible(std::string_view s);

// `visible(s)` when `terminal` is true, `s` unchanged otherwise.
std::string visible_if(bool terminal, std::string_view s);

// Whether descriptor `fd` is a terminal (isatty), for callers that pick
// between raw and visible text.
bool is_terminal(int fd);

}  // namespace reda_vovu_zira::host
