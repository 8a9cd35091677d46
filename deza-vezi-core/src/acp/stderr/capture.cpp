/*
 * drain reads an agent's standard error in buffer-sized chunks, splits it at line feeds and keeps
 * a bounded start of each line. It passes each line to LineSink, which strips the line end,
 * repairs invalid UTF-8, cuts the line on a character boundary and records it in the shared
 * Stderr. Stderr keeps the first error and the last line under its mutex, and explain reads them
 * under that same mutex.
 */
#include "acp/stderr/capture.hpp"

#include <span>
#include <utility>
#include <vector>

#include "host/text.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::stderr {

namespace {

std::shared_ptr<spdlog::logger> capture_log() {
  static auto l = log::get("reda_vovu_zira::acp::stderr");
  return l;
}

// Only ASCII capitals of s are lowered before a byte-by-byte comparison, so word must be lower
// case; it tests a prefix only, so "errors" or "fatally" match too.
bool starts_with_word(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The sequence at the start of `s`: its length and whether it is valid. An
// invalid one is its maximal subpart (the bytes that could still have begun a
// valid sequence, at least one), replaced as a whole by one U+FFFD.
std::pair<std::size_t, bool> scan_sequence(std::string_view s) {
  const utf8::Lead l = utf8::lead(static_cast<unsigned char>(s[0]));
  if (l.len == 0) return {1, false};
  const std::size_t len = l.len;
  const unsigned char lo = l.lo;
  const unsigned char hi = l.hi;
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The second byte must lie in the lead's own range lo..hi and later bytes in 0x80..0xBF. The
    // first byte out of range ends the subpart without being consumed, so i counts the bytes used;
    // a string that ends too early also gives i < len and an invalid result.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
  }
  return {i, i == len};
}

// Cuts `s` to at most `max` bytes without splitting a character.
void cut_utf8(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

struct LineSink {
  const std::string& label;
  Stderr& capture;
  const Limits& limits;

  void operator()(std::string& raw, bool cut) const {
    if (!cut && !raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = lossy_utf8(raw);
    cut_utf8(line, limits.max_line_bytes);
    capture.record(line);
    if (capture_log()->should_log(spdlog::level::debug)) capture_log()->debug("acp[{}]: {}", label, line);
  }
};

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (host::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [n, valid] = scan_sequence(bytes.substr(i));
    if (valid) out.append(bytes.substr(i, n));
    else out += "\uFFFD";
    i += n;
  }
  return out;
}

void Stderr::record(std::string_view line) {
  const auto trimmed = host::trim_space(line);
  if (trimmed.empty()) return;
  if (trimmed.starts_with("at ") && (trimmed.ends_with(")") || trimmed.find(':') != std::string_view::npos)) return;
  const bool is_error = starts_with_word(trimmed, "error") || starts_with_word(trimmed, "fatal");
  std::lock_guard lk(mu_);
  if (!first_error_ && is_error) first_error_ = std::string(line);
  last_line_ = std::string(line);
}

std::optional<std::string> Stderr::first_error() const {
  std::lock_guard lk(mu_);
  return first_error_;
}

std::optional<std::string> Stderr::last_line() const {
  std::lock_guard lk(mu_);
  return last_line_;
}

std::string explain(std::string text, const Stderr& capture) {
  if (text.find("; agent detail: ") != std::string::npos) return text;
  std::lock_guard lk(capture.mu_);
  const auto& line = capture.first_error_ ? capture.first_error_ : capture.last_line_;
  if (!line) return text;
  text += " \u2014 the agent said: ";
  text += *line;
  return text;
}

boost::asio::awaitable<void> drain(std::unique_ptr<proto::ByteReader> stream, std::string label,
                                   std::shared_ptr<Stderr> capture, Limits limits) {
  const LineSink sink{label, *capture, limits};
  std::vector<char> buf(limits.read_buffer_bytes);
  std::string line;        // the kept start of the current line
  std::size_t total = 0;   // bytes of the current line seen so far
  // Example with max_line_bytes 4096: a 4096-byte line ending in "\r\n" keeps 4097 bytes, total
  // equals line.size(), so it is not marked cut and the sink strips the "\r". A 5000-byte line
  // keeps 4097 bytes, is marked cut, keeps its last byte and is trimmed to 4096 by cut_utf8.
  const std::size_t keep = limits.max_line_bytes + 1;  // room for a "\r" before the line feed
  for (;;) {
    auto n = co_await stream->read_some(std::span<char>(buf));
    // A read error and end of stream both end the drain, and a last line without a line feed is
    // still recorded.
    if (!n.ok() || *n == 0) {
      if (total > 0) sink(line, total > line.size());
      co_return;
    }
    std::string_view held(buf.data(), *n);
    while (!held.empty()) {
      const auto nl = held.find('\n');
      const auto chunk = held.substr(0, nl);
      total += chunk.size();
      if (line.size() < keep) line.append(chunk.substr(0, keep - line.size()));
      if (nl == std::string_view::npos) break;
      sink(line, total > line.size());
      line.clear();
      total = 0;
      held.remove_prefix(nl + 1);
    }
  }
}

boost::asio::awaitable<void> drain(proc::Pipe stream, std::string label, std::shared_ptr<Stderr> capture,
                                   Limits limits) {
  auto reader = proto::pipe_reader(std::move(stream));
  co_await drain(std::move(reader), std::move(label), std::move(capture), limits);
}

}  // namespace reda_vovu_zira::acp::stderr
