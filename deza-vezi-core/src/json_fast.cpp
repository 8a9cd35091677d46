#include "json_fast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "json_escape.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::json::fast {

namespace {

using value_t = Json::value_t;
// The object's member list (the ordered map is a vector of pairs).
using Members = Json::object_t::Container;

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_blanks();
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
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_blanks();
    }
  }

  // After the opening quote: plain runs are copied whole; escapes are
  // decoded and other bytes must form well-formed UTF-8.
  bool string(std::string& s) {
    ++p_;
    const char* run = p_;
    for (;;) {
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      s.append(run, p_);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(s)) return false;
      } else {
        const std::size_t n = utf8::sequence_length(text_, static_cast<std::size_t>(p_ - text_.data()));
        if (n == 0) return false;
        s.append(p_, n);
        p_ += n;
      }
      run = p_;
    }
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  bool escape(std::string& s) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': s.push_back('"'); return true;
      case '\\': s.push_back('\\'); return true;
      case '/': s.push_back('/'); return true;
      case 'b': s.push_back('\b'); return true;
      case 'f': s.push_back('\f'); return true;
      case 'n': s.push_back('\n'); return true;
      case 'r': s.push_back('\r'); return true;
      case 't': s.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(s, static_cast<std::uint32_t>(cp));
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
