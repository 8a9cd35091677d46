// Error reports that quote the document: the 1-based line and column of the
// offending span, the source line behind a gutter, carets under the span,
// then the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toml/value.hpp"

namespace reda_vovu_zira::toml {

struct LineColumn {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, counted in characters
};

// Line and column of a byte offset (an offset at the end is past the last character).
LineColumn line_column(std::string_view text, std::size_t offset);

// "TOML parse error at line L, column C\n  |\nL | <line>\n  |   ^^^\n<message>"
std::string report(std::string_view text, Span span, std::string_view message);

}  // namespace reda_vovu_zira::toml
