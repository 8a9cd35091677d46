#include "version.hpp"

#include <limits>

#include "host/text.hpp"

namespace reda_vovu_zira::version {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number formed by the part's leading ASCII digits; 0 when there are none
// or they do not fit in 64 bits.
std::uint64_t leading_number(std::string_view part) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < part.size() && is_digit(part[i]); ++i) {
    auto d = static_cast<std::uint64_t>(part[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Version parse(std::string_view text) {
  std::string_view s = host::trim_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = s.find('.');
    // The third part runs to the next dot; anything after it is ignored.
    parts[i] = leading_number(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool is_newer(std::string_view a, std::string_view b) { return parse(a) > parse(b); }

bool is_plain(std::string_view text) {
  if (text.empty() || !is_digit(text.front())) return false;
  bool piece_empty = true;
  for (char c : text) {
    bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '.') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if (alnum || c == '+' || c == '-') {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

}  // namespace reda_vovu_zira::version
