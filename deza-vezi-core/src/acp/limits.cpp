#include "acp/limits.hpp"

namespace reda_vovu_zira::acp::limits {

std::size_t char_boundary_at_or_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos < s.size() ? pos : s.size();
}

void ReplyTail::push(std::string_view more) {
  if (text.size() + more.size() <= kReplyTailBytes) {
    text.append(more);
    return;
  }
  truncated = true;
  if (more.size() < kReplyTailBytes) {
    std::size_t excess = text.size() + more.size() - kReplyTailBytes;
    text.erase(0, char_boundary_at_or_after(text, excess));
    text.append(more);
    return;
  }
  text.assign(more.substr(char_boundary_at_or_after(more, more.size() - kReplyTailBytes)));
}

}  // namespace reda_vovu_zira::acp::limits
