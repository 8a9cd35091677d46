#include "acp/record/writer.hpp"
#include "json_escape.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace reda_vovu_zira::acp::record::writer {
namespace {

// Appends to a string through a pointer into its reserved room: the
// string's own appends are calls into the standard library, one for every
// brace, comma and quote. The string's size is set when it goes.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), p_(s.data()), n_(s.size()), room_(s.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(n_); }

  void put(char c) {
    if (n_ == room_) grow(1);
    p_[n_++] = c;
  }
  void put(const char* d, std::size_t k) {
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
  void grow(std::size_t k) {
    s_.resize(std::max({n_ + k, 2 * room_, std::size_t{64}}));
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
      if (!json::escape::plain_word(v)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (json::escape::kPlain[c]) {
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
      const std::string_view e = json::escape::ascii(c, buf);
      out.put(e.data(), e.size());
      ++i;
    }
    run = i;
  }
  out.put(s.data() + run, s.size() - run);
  out.put('"');
  return true;
}

void string_to(Out& out, std::string_view s) {
  if (!escaped(out, s)) out.put(json::compact(json::Json(std::string(s))));
}

template <typename N>
void number_to(Out& out, N n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.put(digits, static_cast<std::size_t>(r.ptr - digits));
}

void value_to(Out& out, const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::object: {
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
    case json::Json::value_t::array: {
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
    case json::Json::value_t::string: string_to(out, v.get_ref<const std::string&>()); return;
    case json::Json::value_t::null: out.put("null", 4); return;
    case json::Json::value_t::boolean:
      if (v.get<bool>()) out.put("true", 4);
      else out.put("false", 5);
      return;
    case json::Json::value_t::number_unsigned: number_to(out, v.get<std::uint64_t>()); return;
    case json::Json::value_t::number_integer: number_to(out, v.get<std::int64_t>()); return;
    default: out.put(json::compact(v)); return;  // fractions, binary: the library's own form
  }
}

}  // namespace

void string(std::string& out, std::string_view s) {
  Out o(out);
  string_to(o, s);
}

void value(std::string& out, const json::Json& v) {
  Out o(out);
  value_to(o, v);
}

std::size_t string_bytes(std::string_view s) {
  std::string out;
  string(out, s);
  return out.size();
}

std::string compact(const json::Json& v) {
  std::string out;
  value(out, v);
  return out;
}

}  // namespace reda_vovu_zira::acp::record::writer
