/*
 * Formats a parse error for a reader: a heading with the line and the 1-based column, the
 * offending line behind a gutter that holds the line number, and a row of carets under the span.
 * Lines are counted by LF and columns by UTF-8 characters, so a multibyte character takes one
 * column and one caret. The quoted line passes through visible before it is printed.
 */
#include "toml/report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace reda_vovu_zira::toml {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a stray
  // continuation byte or a sequence cut off by the end gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  return n;
}

// The quoted line with control characters and broken bytes shown as U+FFFD,
// so that a report never writes raw control bytes to a terminal.
std::string visible(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    std::size_t n = sequence_length(line, i);
    if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t') || c == 0x7F))) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(line.substr(i, n));
    i += n;
  }
  return out;
}

// Counts UTF-8 sequences, with each broken byte counting as one character.
std::size_t characters(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

}  // namespace

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn lc;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  // For x = é! with offset at '!', six bytes but five characters come before it, so the column is
  // 6.
  lc.column = characters(text.substr(line_start, offset - line_start)) + 1;
  return lc;
}

std::string report(std::string_view text, Span span, std::string_view message) {
  // Both ends are clamped into the text, with end kept at least at begin.
  std::size_t begin = std::min<std::size_t>(span.begin, text.size());
  std::size_t end = std::clamp<std::size_t>(span.end, begin, text.size());
  LineColumn lc = line_column(text, begin);

  std::size_t line_start = 0;
  if (begin > 0) {
    std::size_t nl = text.rfind('\n', begin - 1);
    if (nl != std::string_view::npos) line_start = nl + 1;
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view content = text.substr(line_start, line_end - line_start);
  // The CR of a CRLF line is not shown.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);

  std::string gutter(fmt::formatted_size("{}", lc.line) + 1, ' ');
  std::string lead;  // the caret line's indent, with the line's own tabs kept
  // One blank per character before the span, but with tabs copied as tabs, so the carets sit under
  // the span however a terminal expands tabs.
  for (std::size_t i = line_start; i < begin && i < line_start + content.size();) {
    std::size_t n = sequence_length(text, i);
    lead += text[i] == '\t' ? '\t' : ' ';
    i += n == 0 ? 1 : n;
  }
  std::size_t content_end = line_start + content.size();
  std::size_t mark_begin = std::min(begin, content_end);
  // The carets cover the span's characters on this line only: a span running past the line end is
  // cut there, and an empty span still gets one caret.
  std::size_t marks = characters(text.substr(mark_begin, std::min(end, content_end) - mark_begin));
  marks = std::max<std::size_t>(marks, 1);

  std::string out = fmt::format("TOML parse error at line {}, column {}\n", lc.line, lc.column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", lc.line, visible(content));
  out += gutter + "| " + lead + std::string(marks, '^') + "\n";
  out += message;
  return out;
}

}  // namespace reda_vovu_zira::toml
