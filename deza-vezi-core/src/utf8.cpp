/*
 * Scans and repairs UTF-8, using the header's sequence_length as the one rule for a well-formed
 * character.
 */
#include "utf8.hpp"

#include <cstring>

namespace reda_vovu_zira::utf8 {

std::size_t first_invalid(std::string_view s) noexcept {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    // When eight bytes all lack the high bit they are all ASCII and are skipped at once; memcpy
    // avoids an unaligned read.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string lossy(std::string_view s) {
  std::size_t bad = first_invalid(s);
  if (bad == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, bad));
  std::size_t i = bad;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      // Each bad byte is replaced on its own: E2 82 followed by "A" gives two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace reda_vovu_zira::utf8
