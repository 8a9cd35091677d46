/*
 * Splits buffered bytes into bounded lines. prepare and commit append each read at end_. next
 * scans from start_ for a newline and records in scanned_ how far it searched, so no byte is
 * searched twice.
 */
#include "mcp/lines.hpp"

#include <algorithm>
#include <string_view>

namespace reda_vovu_zira::mcp {

std::optional<std::string> LineBuffer::next() {
  for (;;) {
    const std::string_view held(buf_.data(), end_);
    const std::size_t nl = held.find('\n', start_ + scanned_);
    if (nl == std::string_view::npos) break;
    const std::size_t len = nl - start_ + 1;  // newline included
    // With max_line_ 8, "abcdefg\n" (len 8) is kept, while "abcdefgh\n" (len 9) is counted as
    // dropped; a line ending an earlier discard is always dropped.
    const bool keep = !discarding_ && len <= max_line_;
    std::string line;
    if (keep) {
      std::size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
    } else {
      ++dropped_;
    }
    start_ = nl + 1;
    scanned_ = 0;
    discarding_ = false;
    if (start_ == end_) {
      end_ = 0;
      start_ = 0;
    }
    if (keep) return line;
  }
  scanned_ = end_ - start_;
  if (discarding_ || scanned_ >= max_line_) {
    // Even a newline right away would make this line too long: drop what is held.
    discarding_ = true;
    end_ = 0;
    start_ = 0;
    scanned_ = 0;
  } else if (start_ > 0 && start_ >= end_ / 2) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  return std::nullopt;
}

std::span<char> LineBuffer::prepare(std::size_t n) {
  room_ = end_;
  if (buf_.size() < room_ + n) buf_.resize(room_ + n);
  end_ = room_ + n;
  return {buf_.data() + room_, n};
}

// n is clamped to the room prepare gave, so a larger count cannot move end_ past it.
void LineBuffer::commit(std::size_t n) { end_ = room_ + std::min(n, end_ - room_); }

}  // namespace reda_vovu_zira::mcp
