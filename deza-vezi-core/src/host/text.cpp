/*
 * Text helpers built on a local UTF-8 decoder. trim_space decodes code points from each end and
 * drops White_Space ones, stopping at the first other or malformed sequence. visible walks the
 * bytes and escapes controls and malformed bytes, taking sequence boundaries from
 * utf8::sequence_length.
 */
#include "host/text.hpp"
#include "utf8.hpp"

#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace reda_vovu_zira::host {
namespace {

// The White_Space set: tab through carriage return, space, NEL, no-break space, ogham space mark,
// U+2000..U+200A, the line and paragraph separators, narrow no-break, medium mathematical and
// ideographic space.
bool is_space_cp(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; returns its length, 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms, such as C0 80, which would decode to 0, below 0x80. Surrogates and
  // values past U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    // A malformed sequence ends the leading trim, so it and everything after it are kept.
    if (n == 0 || !is_space_cp(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of each final code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    std::size_t n = decode(s, start, cp);
    // When the sequence found does not end exactly at the end of s (a stray continuation byte or a
    // cut-off sequence), trimming stops and the bytes stay.
    if (n == 0 || start + n != s.size() || !is_space_cp(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

}  // namespace reda_vovu_zira::host

namespace reda_vovu_zira::host {

std::string visible(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto hex_byte = [&](const char* prefix, unsigned char b) {
    out += prefix;
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Newline and tab pass through so that multi-line output keeps its layout.
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        hex_byte("\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(s, i);
    // A byte that starts no well-formed sequence is escaped on its own. The scan then resumes at
    // the next byte, so the rest of a broken sequence is judged by itself.
    if (n == 0) {
      hex_byte("\\x", c);
      ++i;
      continue;
    }
    // U+0080..U+009F encode as C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      hex_byte("\\u00", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string visible_if(bool terminal, std::string_view s) {
  return terminal ? visible(s) : std::string(s);
}

// Only a result of 1 counts, so failures such as a closed descriptor read as not a terminal.
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace reda_vovu_zira::host
