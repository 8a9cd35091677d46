#include "chat/terminal_text.hpp"

#include "host/text.hpp"

namespace deza_vezi::chat {

namespace {

// The length of the sequence a UTF-8 lead byte starts (0: not a lead byte).
std::size_t utf8_sequence_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Where an unfinished multi-byte character at the end of `s` begins, or s.size().
std::size_t utf8_unfinished_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = utf8_sequence_length(c);
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

std::string TerminalText::feed(std::string_view piece) {
  if (!terminal_) return std::string(piece);
  held_.append(piece);
  const std::size_t cut = utf8_unfinished_tail(held_);
  std::string shown = reda_vovu_zira::host::visible(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return shown;
}

std::string TerminalText::finish() {
  std::string shown = reda_vovu_zira::host::visible(held_);
  held_.clear();
  return shown;
}

}  // namespace deza_vezi::chat
