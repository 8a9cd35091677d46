/*
 * Keeps the end of a reply within kReplyTailBytes, cutting only at UTF-8 character boundaries.
 * push moves a start offset past dropped bytes and erases them only occasionally.
 */
#include "acp/limits.hpp"

#include <ostream>

namespace reda_vovu_zira::acp::limits {

std::size_t char_boundary_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos < s.size() ? pos : s.size();
}

std::ostream& operator<<(std::ostream& os, const TailText& t) { return os << t.view(); }

void ReplyTail::push(std::string_view more) {
  std::string& buf = text.buf_;
  std::size_t& start = text.start_;
  const std::size_t kept = buf.size() - start;
  if (kept + more.size() <= kReplyTailBytes) {
    buf.append(more);
    return;
  }
  truncated = true;
  if (more.size() < kReplyTailBytes) {
    const std::size_t excess = kept + more.size() - kReplyTailBytes;
    // For example, with 65000 bytes kept and 1000 more, excess is 464: start moves at least 464
    // bytes in, and further if that lands inside a character.
    start += char_boundary_at_or_after(text.view(), excess);
    // The dropped bytes go once they are as many as the kept ones may be.
    if (start >= kReplyTailBytes) {
      buf.erase(0, start);
      start = 0;
    }
    buf.append(more);
    return;
  }
  // `more` alone fills the tail: its last kReplyTailBytes bytes are kept, starting at a character
  // boundary, so slightly fewer may remain.
  buf.assign(more.substr(char_boundary_at_or_after(more, more.size() - kReplyTailBytes)));
  start = 0;
}

}  // namespace reda_vovu_zira::acp::limits
