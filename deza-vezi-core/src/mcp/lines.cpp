#include "mcp/lines.hpp"

#include <algorithm>

namespace reda_vovu_zira::mcp {

std::optional<std::string> LineBuffer::next() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl == std::string::npos) break;
    const std::size_t len = nl - start_ + 1;  // newline included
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
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    if (keep) return line;
  }
  scanned_ = buf_.size() - start_;
  if (discarding_ || scanned_ >= max_line_) {
    // Even a newline right away would make this line too long: drop what is held.
    discarding_ = true;
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return std::nullopt;
}

std::span<char> LineBuffer::prepare(std::size_t n) {
  room_ = buf_.size();
  buf_.resize(room_ + n);
  return {buf_.data() + room_, n};
}

void LineBuffer::commit(std::size_t n) { buf_.resize(room_ + std::min(n, buf_.size() - room_)); }

}  // namespace reda_vovu_zira::mcp
