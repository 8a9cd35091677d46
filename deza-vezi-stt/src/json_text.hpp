// The text form of the speech records: pieces of JSON written straight into
// a buffer, without building a value tree. Floats are 32-bit values written
// as the shortest decimal that reads back as the same value, always with a
// fraction or an exponent; a value that is not finite is written as null.
// Strings are escaped as JSON requires and kept as UTF-8 (invalid bytes
// become U+FFFD).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace deza_vezi_stt::json_text {

// Text appended to a string through a cursor: the string is grown ahead in
// large steps and written in place, so a record of many small pieces costs
// a store per piece instead of a call. `done` trims the string to what was
// written; until then its tail holds unwritten bytes.
class Out {
 public:
  // Appends after what `s` already holds.
  explicit Out(std::string& s) : s_(s) {
    const std::size_t used = s.size();
    s.resize(used + kStep);
    p_ = s.data() + used;
    end_ = s.data() + s.size();
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { done(); }

  // Room for at least `n` more bytes; the pointer to write them at.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  // Marks `n` bytes written at the pointer `room` gave.
  void commit(std::size_t n) { p_ += n; }

  Out& operator+=(char c) {
    *room(1) = c;
    ++p_;
    return *this;
  }
  Out& operator+=(std::string_view v) {
    append(v.data(), v.size());
    return *this;
  }
  void append(const char* d, std::size_t n) {
    std::memcpy(room(n), d, n);
    p_ += n;
  }
  void append(std::size_t n, char c) {
    std::memset(room(n), c, n);
    p_ += n;
  }

  std::size_t size() const { return static_cast<std::size_t>(p_ - s_.data()); }
  // What was written so far, including what the string held before.
  std::string_view view() const { return {s_.data(), size()}; }
  // Forgets everything written, keeping the storage.
  void clear() { p_ = s_.data(); }
  // Forgets what was written after the first `n` bytes (n <= size()).
  void rewind(std::size_t n) { p_ = s_.data() + n; }
  // Trims the string to what was written.
  void done() { s_.resize(size()); end_ = p_; }

 private:
  static constexpr std::size_t kStep = 1 << 16;
  void grow(std::size_t n);

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

void append_f32(Out& out, float v);
void append_u64(Out& out, std::uint64_t v);
void append_i64(Out& out, std::int64_t v);
void append_str(Out& out, std::string_view s);
inline void append_bool(Out& out, bool v) { out += v ? std::string_view("true") : std::string_view("false"); }

// The same, straight into a string.
void append_f32(std::string& out, float v);
void append_str(std::string& out, std::string_view s);

// ",\n" and enough blanks for the deepest level the records reach (31).
inline constexpr char kBreak[] =
    ",\n                                                                ";

// A line break followed by two spaces per level.
inline void newline(Out& out, int depth) {
  const std::size_t n = 1 + static_cast<std::size_t>(depth) * 2;
  // A fixed-size copy is a few vector moves; only `n` bytes of it count.
  std::memcpy(out.room(64), kBreak + 1, 64);
  out.commit(n);
}

// `"key": ` on a fresh line at `depth`; `first` says whether a comma goes before it.
inline void key(Out& out, int depth, std::string_view k, bool first = false) {
  // Keys are our own short ASCII names: the comma, the break, the indent and
  // the quoted key in one piece.
  const std::size_t lead = first ? 0 : 1;
  const std::size_t indent = 1 + static_cast<std::size_t>(depth) * 2;
  char* p = out.room(64 + k.size() + 4);
  char* const start = p;
  std::memcpy(p, kBreak + 1 - lead, 64);  // fixed size, as in `newline`
  p += lead + indent;
  *p++ = '"';
  std::memcpy(p, k.data(), k.size());
  p += k.size();
  *p++ = '"';
  *p++ = ':';
  *p++ = ' ';
  out.commit(static_cast<std::size_t>(p - start));
}

// An array of `items` whose opening bracket stands at `depth`: "[]" when
// empty, else one element a line, each written by `item` one level deeper.
template <typename Items, typename Item>
void append_array(Out& out, const Items& items, int depth, Item&& item) {
  if (items.empty()) {
    out += std::string_view("[]");
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1);
    item(x);
  }
  newline(out, depth);
  out += ']';
}

// The float alone, as `append_f32` writes it.
std::string f32_text(float v);

}  // namespace deza_vezi_stt::json_text
