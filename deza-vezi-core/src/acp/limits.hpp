// Bounds on what an ACP turn keeps in memory: the tail of the agent's reply text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reda_vovu_zira::acp::limits {

inline constexpr std::size_t kReplyTailBytes = 65536;

// The end of a turn's reply text, at most 65536 bytes of whole UTF-8
// characters, with a flag set once text was dropped from the front.
struct ReplyTail {
  std::string text;
  bool truncated = false;

  // Appends `more`, dropping from the front what no longer fits.
  void push(std::string_view more);

  friend bool operator==(const ReplyTail&, const ReplyTail&) = default;
};

// The first position at or after `pos` that does not fall inside a UTF-8
// character (moves past continuation bytes); `s.size()` at most.
std::size_t char_boundary_at_or_after(std::string_view s, std::size_t pos);

}  // namespace reda_vovu_zira::acp::limits
