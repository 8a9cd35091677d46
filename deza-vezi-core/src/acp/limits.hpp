// Bounds on what an ACP turn keeps in memory: the tail of the agent's reply text.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace reda_vovu_zira::acp::limits {

inline constexpr std::size_t kReplyTailBytes = 65536;

// The kept text of a ReplyTail. Text dropped from the front stays in the
// buffer until it is as long as the kept text may be, and is then let go in
// one move, so a long stream of small pieces costs each piece its own bytes
// only.
class TailText {
 public:
  [[nodiscard]] std::string_view view() const noexcept { return std::string_view(buf_).substr(start_); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as the text
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] std::size_t size() const noexcept { return buf_.size() - start_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] char front() const { return view().front(); }
  [[nodiscard]] char back() const { return view().back(); }

  friend bool operator==(const TailText& a, const TailText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const TailText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const TailText& t);

 private:
  friend struct ReplyTail;
  std::string buf_;
  std::size_t start_ = 0;
};

// The end of a turn's reply text, at most 65536 bytes of whole UTF-8
// characters, with a flag set once text was dropped from the front.
struct ReplyTail {
  TailText text;
  bool truncated = false;

  // Appends `more`, dropping from the front what no longer fits.
  void push(std::string_view more);

  friend bool operator==(const ReplyTail&, const ReplyTail&) = default;
};

// The first position at or after `pos` that does not fall inside a UTF-8
// character (moves past continuation bytes); `s.size()` at most.
std::size_t char_boundary_at_or_after(std::string_view s, std::size_t pos);

}  // namespace reda_vovu_zira::acp::limits
