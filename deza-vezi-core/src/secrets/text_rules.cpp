/*
 * Code-point rules for secret texts. A lenient UTF-8 decoder feeds the control check and the
 * Unicode space trimming, and valid_field builds on the control check. Two byte-level helpers
 * lower-case ASCII letters and check HTTP field values.
 */
#include "secrets/text_rules.hpp"

#include <cstdint>

namespace reda_vovu_zira::secrets::text {

namespace {

// The code point starting at s[i] and its length; invalid bytes count as one
// byte with the value 0xFFFD (which is neither white space nor a control).
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte fixes the length (11110xxx gives four bytes, 1110xxxx three, 110xxxxx two); a
  // stray continuation byte or a sequence cut off by the end counts as one invalid byte.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask 0x7F >> n keeps the payload bits of the lead byte, 0x1F for two bytes; overlong forms
  // are not refused, so C0 80 decodes to U+0000 and counts as a control.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decode(s, start);
    if (!white_space(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: step back over continuation bytes to each code point's start.
  while (!s.empty()) {
    // This backs over at most three continuation bytes to reach the last code point's start. For
    // "a" followed by C2 A0, at moves from 2 to 1, and U+00A0 is removed. If the decoded code
    // point does not end exactly at the end, the tail is invalid and trimming stops.
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
    auto [cp, n] = decode(s, at);
    if (at + n != s.size() || !white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool valid_field(std::string_view field) {
  if (field.empty() || field.size() > 256) return false;
  if (has_control(field)) return false;
  if (field.find_first_of("#?") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = field.find('/', start);
    auto piece = field.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Pieces are checked one by one, so "a//b", "a/" and "/a" fail on an empty piece and "a/../b"
    // fails on "..".
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool header_value(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass, so UTF-8 text is allowed; tab is the only control kept.
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace reda_vovu_zira::secrets::text
