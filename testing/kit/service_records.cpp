// What the local test service records, and the small text helpers around it.
#include <cctype>
#include <stdexcept>
#include <string>

#include "hex.hpp"
#include "testkit/service.hpp"

namespace testkit {

namespace json = reda_vovu_zira::json;

namespace {

// Provides text helpers for the test service: case-insensitive header lookup, percent decoding,
// query-string splitting, and JSON views of recorded frames and requests. It also has named
// constructors for HTTP responses and scripted WebSocket steps, a padded JSON frame of an exact
// size, and a body source whose bytes are a pure function of seed and offset. The frame and
// request JSON views parse the stored text on every call and return nullopt when it is not valid
// JSON. Because generated bodies are filled in chunks at arbitrary offsets, any chunking of the
// same seed yields the same byte stream.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Returns the value of the first matching header and ignores any later duplicates.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// A '%' is decoded only when two characters follow and hex_value gives a non-negative value for
// both. For example, "%41" becomes "A", while "%4G" and a trailing "%4" stay literal. '+' is left
// as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = reda_vovu_zira::hex_value(text[i + 1]);
      const int lo = reda_vovu_zira::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Splits on '&', skips empty parts and splits each part at its first '=' only, keeping order and
// duplicates. For example, "a=1&&b&k=x=y" gives (a,1), (b,""), (k,"x=y").
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(percent_decode(part), std::string{});
    else out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
  }
  return out;
}

// Compares against decoded keys and returns the value of the first match.
std::optional<std::string> Handshake::query_param(std::string_view key) const {
  for (auto& [k, v] : query_pairs())
    if (k == key) return v;
  return std::nullopt;
}

std::string_view to_string(FrameKind kind) {
  switch (kind) {
    case FrameKind::text: return "text";
    case FrameKind::binary: return "binary";
    case FrameKind::ping: return "ping";
    case FrameKind::pong: return "pong";
    case FrameKind::close: return "close";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::optional<json::Json> Frame::json() const {
  if (kind != FrameKind::text) return std::nullopt;
  auto parsed = json::parse(data);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// True only for a text frame that parses to a JSON object whose "action" member is a string equal
// to the argument. The frame is parsed again on every call.
bool Frame::is_action(std::string_view action) const {
  if (kind != FrameKind::text) return false;
  auto v = json();
  if (!v || !v->is_object()) return false;
  auto it = v->find("action");
  return it != v->end() && it->is_string() && it->get_ref<const std::string&>() == action;
}

std::optional<json::Json> HttpRequest::json() const {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

HttpResponse HttpResponse::json(int status, const json::Json& body) {
  return HttpResponse{status, json::compact(body), "application/json", {}};
}

HttpResponse HttpResponse::text(int status, std::string body) {
  return HttpResponse{status, std::move(body), "text/plain; charset=utf-8", {}};
}

// Every factory fills the same five fields. 1000 sits in the code slot for all kinds except close,
// the reset flag is set only by drop, and the wait is set only by pause.
Step Step::text(std::string text) { return Step{Kind::text, std::move(text), 1000, false, {}}; }
Step Step::json(const json::Json& value) { return Step{Kind::text, json::compact(value), 1000, false, {}}; }
Step Step::binary(std::string bytes) { return Step{Kind::binary, std::move(bytes), 1000, false, {}}; }
Step Step::ping(std::string payload) { return Step{Kind::ping, std::move(payload), 1000, false, {}}; }
Step Step::close(std::uint16_t code, std::string reason) { return Step{Kind::close, std::move(reason), code, false, {}}; }
Step Step::drop(bool reset) { return Step{Kind::drop, {}, 1000, reset, {}}; }
Step Step::pause(std::chrono::milliseconds wait) { return Step{Kind::pause, {}, 1000, false, wait}; }

// The result is exactly `bytes` long. The head is 26 characters and the tail 2, so 28 is the
// minimum, and a request for 30 gives two 'x' characters of data.
std::string Service::padded_frame(std::size_t bytes) {
  static constexpr std::string_view head = R"({"type":"padding","data":")";
  static constexpr std::string_view tail = R"("})";
  if (bytes < head.size() + tail.size()) throw std::invalid_argument("padded_frame: too small");
  std::string out;
  out.reserve(bytes);
  out.append(head);
  out.append(bytes - head.size() - tail.size(), 'x');
  out.append(tail);
  return out;
}

namespace {
// Mixes the seed and the word index into 64 bits with no state, so the same pair always gives the
// same word.
std::uint64_t generated_word(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL + 0x94D049BB133111EBULL;
  z ^= z >> 31;
  z *= 0xD6E8FEB86659FD93ULL;
  z ^= z >> 29;
  return z;
}
}  // namespace

// Takes byte offset%8 of word offset/8, starting with the low byte. For example, offset 13 reads
// bits 40 to 47 of word 1.
char generated_byte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<char>((generated_word(seed, offset / 8) >> (8 * (offset % 8))) & 0xFF);
}

// The seed is captured by value, so the fill function outlives this call. It writes the n bytes
// starting at offset, and each byte equals generated_byte at that position.
HttpResponse::Generated generated_body(std::uint64_t size, std::uint64_t seed) {
  HttpResponse::Generated g;
  g.size = size;
  g.fill = [seed](std::uint64_t offset, char* out, std::size_t n) {
    std::size_t i = 0;
    // Single bytes up to the next word boundary. For example, offset 5 with n 20 writes offsets 5
    // to 7 here, the words at 8 and 16 in the loop below, and offset 24 in the tail.
    while (i < n && (offset + i) % 8 != 0) {
      out[i] = generated_byte(seed, offset + i);
      ++i;
    }
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t w = generated_word(seed, (offset + i) / 8);
      for (int b = 0; b < 8; ++b) out[i + static_cast<std::size_t>(b)] = static_cast<char>((w >> (8 * b)) & 0xFF);
    }
    for (; i < n; ++i) out[i] = generated_byte(seed, offset + i);
  };
  return g;
}

}  // namespace testkit
