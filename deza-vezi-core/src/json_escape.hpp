// The pieces of JSON string escaping shared by the hand-written JSON writers
// (the conversation record's, the transcription results'): which bytes are
// copied as they are, eight of them tested at once, and the escape of an
// ASCII byte a JSON string cannot hold as it is. Kept apart from json.hpp,
// which nearly every unit includes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace reda_vovu_zira::json::escape {

// Bytes copied as they are: printable ASCII other than the quote and the
// backslash. Every other byte is escaped, or (0x80 and above) belongs to a
// multi-byte character the writer checks.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Whether all eight bytes of `w` are plain (each test is exact as a whole:
// it is nonzero when some byte matches).
constexpr bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  return ((w | ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs) == 0;
}

// The escape of `c`, an ASCII byte that is not plain, written into `buf` when
// it takes the \u form.
inline std::string_view ascii(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = hex[c >> 4];
      buf[5] = hex[c & 0xF];
      return std::string_view(buf, 6);
    }
  }
}

}  // namespace reda_vovu_zira::json::escape
