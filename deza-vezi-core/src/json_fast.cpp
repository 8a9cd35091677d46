#include "json_fast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "hex.hpp"
#include "json_escape.hpp"
#include "json_string.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::json::fast {

namespace {

using value_t = Json::value_t;
// The object's member list (the ordered map is a vector of pairs).
using Members = Json::object_t::Container;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A recursive reader over the whole text: each step looks at the bytes
// directly and builds the value in place. Any byte it does not expect makes
// it give up; the caller then asks the library.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  std::string_view text_;
  const char* p_;
  const char* end_;

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return word("true", 4) && (out = true, true);
      case 'f': return word("false", 5) && (out = false, true);
      case 'n': return word("null", 4) && (out = nullptr, true);
      default: return number(out);
    }
  }

  // What follows a member or an element: a comma and more (blanks after
  // it skipped), the closing byte (taken), or anything else.
  enum class After { more, closed, wrong };
  After after_item(char close) {
    skip_blanks();
    if (p_ == end_) return After::wrong;
    if (*p_ == close) {
      ++p_;
      return After::closed;
    }
    if (*p_ != ',') return After::wrong;
    ++p_;
    skip_blanks();
    return After::more;
  }

  bool word(const char* w, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(value_t::object);
    Members& members = out.get_ref<Json::object_t&>();
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      // A repeated key keeps its first place and takes the last value.
      Json* slot = nullptr;
      for (auto& m : members) {
        if (m.first == key) {
          slot = &m.second;
          break;
        }
      }
      if (slot == nullptr) {
        if (members.empty()) members.reserve(4);
        slot = &members.emplace_back(std::move(key), Json()).second;
      }
      if (!value(*slot, depth)) return false;
      const After after = after_item('}');
      if (after != After::more) return after == After::closed;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(value_t::array);
    Json::array_t& items = out.get_ref<Json::array_t&>();
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(items.emplace_back(), depth)) return false;
      const After after = after_item(']');
      if (after != After::more) return after == After::closed;
    }
  }

  bool string(std::string& s) {
    const StringEnd end = read_string(text_, static_cast<std::size_t>(p_ - text_.data()), s);
    if (end.fault != StringFault::none) return false;
    p_ = text_.data() + end.at;
    return true;
  }

  // JSON's number grammar. An integer is unsigned unless it has a sign, as
  // the library reads it; what does not fit 64 bits, and fractions the
  // conversion reports out of range, are left to the library.
  bool number(Json& out) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const char* const whole_end = p_;
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (!fraction) {
      std::uint64_t v = 0;
      for (const char* d = negative ? start + 1 : start; d != whole_end; ++d) {
        const auto k = static_cast<std::uint64_t>(*d - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - k) / 10) return false;
        v = v * 10 + k;
      }
      if (!negative) {
        out = v;
        return true;
      }
      constexpr auto kMagnitudeOfMin = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (v > kMagnitudeOfMin) return false;
      out = v == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      return true;
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }
};

// Appends to a string through a pointer into its reserved room: the
// string's own appends are calls into the standard library, one for every
// brace, comma and quote. The string's size is set when it goes.
class Out {
 public:
  // The first room of an empty string: a frame or a record in one step.
  static constexpr std::size_t kFirstRoom = 256;

  explicit Out(std::string& s) : s_(s), p_(s.data()), n_(s.size()), room_(s.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(n_); }

  [[gnu::always_inline]] void put(char c) {
    if (n_ == room_) grow(1);
    p_[n_++] = c;
  }
  [[gnu::always_inline]] void put(const char* d, std::size_t k) {
    if (room_ - n_ < k) grow(k);
    std::memcpy(p_ + n_, d, k);
    n_ += k;
  }
  void put(std::string_view d) { put(d.data(), d.size()); }
  std::size_t size() const { return n_; }
  void cut(std::size_t n) { n_ = n; }
  void reserve(std::size_t k) {
    if (room_ - n_ < k) grow(k);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t k) {
    s_.resize(std::max({n_ + k, 2 * room_, kFirstRoom}));
    p_ = s_.data();
    room_ = s_.size();
  }

  std::string& s_;
  char* p_;
  std::size_t n_;
  std::size_t room_;  // the string's size: what can be written without growing it
};

// Appends the escaped string; false (with `out` as it was) on invalid UTF-8.
bool escaped(Out& out, std::string_view s) {
  const std::size_t mark = out.size();
  out.reserve(s.size() + 2);
  out.put('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      if (!escape::plain_word(v)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (escape::kPlain[c]) {
      ++i;
      continue;
    }
    out.put(s.data() + run, i - run);
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        out.cut(mark);
        return false;
      }
      out.put(s.data() + i, n);
      i += n;
    } else {
      char buf[6];
      const std::string_view e = escape::ascii(c, buf);
      out.put(e.data(), e.size());
      ++i;
    }
    run = i;
  }
  out.put(s.data() + run, s.size() - run);
  out.put('"');
  return true;
}

// The library's text of one value (its way with invalid UTF-8 and fractions).
void library_text(Out& out, const Json& v) { out.put(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void string_to(Out& out, std::string_view s) {
  if (!escaped(out, s)) library_text(out, Json(std::string(s)));
}

template <typename N>
void number_to(Out& out, N n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.put(digits, static_cast<std::size_t>(r.ptr - digits));
}

void value_to(Out& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.put('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.put(',');
        first = false;
        string_to(out, it.key());
        out.put(':');
        value_to(out, it.value());
      }
      out.put('}');
      return;
    }
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.put(',');
        first = false;
        value_to(out, item);
      }
      out.put(']');
      return;
    }
    case Json::value_t::string: string_to(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::null: out.put("null", 4); return;
    case Json::value_t::boolean:
      if (v.get<bool>()) out.put("true", 4);
      else out.put("false", 5);
      return;
    case Json::value_t::number_unsigned: number_to(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: number_to(out, v.get<std::int64_t>()); return;
    default: library_text(out, v); return;  // fractions, binary: the library's own form
  }
}

}  // namespace

std::optional<Json> read(std::string_view text) {
  Json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

void append(std::string& out, const Json& v) {
  Out o(out);
  value_to(o, v);
}

void append_string(std::string& out, std::string_view s) {
  Out o(out);
  string_to(o, s);
}

}  // namespace reda_vovu_zira::json::fast

namespace reda_vovu_zira::json {

StringEnd read_string(std::string_view text, std::size_t quote, std::string& out) {
  const std::size_t n = text.size();
  std::size_t i = quote + 1;
  // Four hex digits at i; -1 with i at the end of the text or at the bad digit.
  const auto hex4 = [&]() -> int {
    if (n - i < 4) {
      i = n;
      return -1;
    }
    int v = 0;
    for (int k = 0; k < 4; ++k, ++i) {
      const int h = hex_value(text[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (;;) {
    std::size_t j = i;
    while (j < n) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) return {n, StringFault::unterminated};
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {i + 1, StringFault::none};
    if (c < 0x20) return {i, StringFault::control};
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(text, i);
      if (len == 0) return {i, StringFault::invalid_utf8};
      out.append(text.data() + i, len);
      i += len;
      continue;
    }
    // A backslash escape.
    if (++i >= n) return {n, StringFault::unterminated};
    switch (text[i++]) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return {i - 1, StringFault::invalid_escape};
    }
    int cp = hex4();
    if (cp < 0) return {i, i == n ? StringFault::unterminated : StringFault::invalid_escape};
    if (cp >= 0xDC00 && cp <= 0xDFFF) return {i, StringFault::lone_trailing};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (n - i < 2 || text[i] != '\\' || text[i + 1] != 'u') return {i, StringFault::lone_leading};
      i += 2;
      const int low = hex4();
      if (low < 0) return {i, i == n ? StringFault::unterminated : StringFault::invalid_escape};
      if (low < 0xDC00 || low > 0xDFFF) return {i, StringFault::lone_leading};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, static_cast<std::uint32_t>(cp));
  }
}

}  // namespace reda_vovu_zira::json
