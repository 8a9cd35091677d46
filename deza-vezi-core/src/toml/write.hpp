// How the document writes new content: bare keys where possible, basic
// double-quoted strings with escapes, arrays on one line, nested tables as
// inline tables, one `key = value` pair a line.
#pragma once

#include <string>
#include <string_view>

#include "toml/path.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::toml {

// `key` bare when it is made of ASCII letters, digits, "_" and "-", else quoted.
std::string key_text(std::string_view key);
// The keys of a path joined with "." (element indices are not written).
std::string path_text(const Path& path);
// A string in basic double-quoted form with escapes.
std::string string_text(std::string_view s);
// Any value in its one-line form: tables as { a = 1, b = "x" }.
std::string value_text(const Value& v);
// One "key = value" line per member of `table`, each ending with `newline`.
std::string lines_text(const Value& table, std::string_view newline = "\n");

}  // namespace reda_vovu_zira::toml
