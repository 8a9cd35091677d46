// The text form of the speech records: pieces of JSON written straight into
// a buffer, without building a value tree. Floats are 32-bit values written
// as the shortest decimal that reads back as the same value, always with a
// fraction or an exponent; a value that is not finite is written as null.
// Strings are escaped as JSON requires and kept as UTF-8 (invalid bytes
// become U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deza_vezi_stt::json_text {

void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_str(std::string& out, std::string_view s);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A line break followed by two spaces per level.
inline void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `"key": ` on a fresh line at `depth`; `first` says whether a comma goes before it.
inline void key(std::string& out, int depth, std::string_view k, bool first = false) {
  if (!first) out += ',';
  newline(out, depth);
  out += '"';
  out += k;  // keys are our own ASCII names
  out += "\": ";
}

// The float alone, as `append_f32` writes it.
std::string f32_text(float v);

}  // namespace deza_vezi_stt::json_text
