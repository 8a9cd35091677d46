/*
 * depth_within scans the bytes and counts brackets outside strings. parse_capped lets the library
 * parse only text that passed that scan, with exceptions off.
 */
#include "json_depth.hpp"

namespace reda_vovu_zira::json {

bool depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped byte keeps \" from closing the string.
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Unmatched closers never drive the count below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<Json> parse_capped(std::string_view text, std::size_t max_depth) {
  // Refusing before parsing keeps the library from building a value too deep to copy or destroy.
  if (!depth_within(text, max_depth)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace reda_vovu_zira::json
