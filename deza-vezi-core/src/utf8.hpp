// UTF-8 shared by the node's readers and writers: strict validation (no
// overlong forms, no surrogates, nothing above U+10FFFF) and encoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reda_vovu_zira::utf8 {

// What a first byte allows: the character's length (1 for ASCII, 0 when the
// byte cannot begin a character) and the range of its second byte.
struct Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

constexpr Lead lead(unsigned char b0) noexcept {
  if (b0 < 0x80) return {1, 0x80, 0xBF};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF)
    return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80), static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4)
    return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80), static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// Length of the well-formed character starting at s[i], or 0.
constexpr std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return 0;
  const Lead l = lead(static_cast<unsigned char>(s[i]));
  if (l.len == 0 || s.size() - i < l.len) return 0;
  for (std::size_t k = 1; k < l.len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? l.lo : 0x80) || b > (k == 1 ? l.hi : 0xBF)) return 0;
  }
  return l.len;
}

// Offset of the first byte that does not begin a well-formed character, or
// npos; plain ASCII is checked a word at a time.
std::size_t first_invalid(std::string_view s) noexcept;

// Whether all of `s` is well-formed.
inline bool valid(std::string_view s) noexcept { return first_invalid(s) == std::string_view::npos; }

// `s` with every byte that does not begin a well-formed character replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the encoding of code point `cp` (at most U+10FFFF) to `out`.
template <typename String>
void append(String& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace reda_vovu_zira::utf8
