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

// ",\n" and enough blanks for the deepest level the records reach.
inline constexpr char kBreak[] =
    ",\n                                                                ";

// A line break followed by two spaces per level.
inline void newline(std::string& out, int depth) {
  out.append(kBreak + 1, 1 + static_cast<std::size_t>(depth) * 2);
}

// `"key": ` on a fresh line at `depth`; `first` says whether a comma goes before it.
inline void key(std::string& out, int depth, std::string_view k, bool first = false) {
  // One append: the comma, the break, the indent, then the quoted key.
  char buf[96];
  const std::size_t lead = (first ? 0 : 1);
  const std::size_t indent = 1 + static_cast<std::size_t>(depth) * 2;
  std::size_t n = 0;
  for (std::size_t i = 1 - lead; i < 1 + indent; ++i) buf[n++] = kBreak[i];
  buf[n++] = '"';
  for (char c : k) buf[n++] = c;  // keys are our own short ASCII names
  buf[n++] = '"';
  buf[n++] = ':';
  buf[n++] = ' ';
  out.append(buf, n);
}

// An array of `items` whose opening bracket stands at `depth`: "[]" when
// empty, else one element a line, each written by `item` one level deeper.
template <typename Items, typename Item>
void append_array(std::string& out, const Items& items, int depth, Item&& item) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1);
    item(x);
  }
  newline(out, depth);
  out += ']';
}

// The float alone, as `append_f32` writes it.
std::string f32_text(float v);

}  // namespace deza_vezi_stt::json_text
