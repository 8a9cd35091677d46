/*
 * Writes JSON values into an Out buffer. append_f32 gives a float's shortest round-trip digits in
 * one fixed layout, the integer appenders print decimal, and append_str quotes and escapes a
 * string, replacing each byte that starts no valid UTF-8 sequence. Writers reserve space with
 * room(n), write into it directly and then commit the byte count; grow enlarges the underlying
 * string when more space is needed. The std::string overloads wrap the string in an Out for a
 * single value.
 */
#include "json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_escape.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::json_text {
namespace {

// Shortest digits and decimal exponent of a finite, non-zero float:
// value = digits × 10^exp, digits without leading or trailing zeros.
struct Decimal {
  // The shortest round-trip digits of a float never exceed nine, so twelve bytes hold them.
  char digits[12];
  int len = 0;
  int exp = 0;
};

// 1.5e30 prints as "1.5e+30": the digits are "15" and exp10 is 30, so exp = 30 - 1 = 29, giving 15
// × 10^29.
Decimal decompose(float v) {
  // to_chars in scientific form gives the shortest round-trip digits: d.ddde±XX.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  Decimal d;
  int exp10 = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.len++] = *p;
  }
  if (p < end) {  // 'e'
    ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    std::from_chars(p, end, exp10);
    if (neg) exp10 = -exp10;
  }
  while (d.len > 1 && d.digits[d.len - 1] == '0') --d.len;
  // d.ddd × 10^exp10 = ddd × 10^(exp10 - (len - 1))
  d.exp = exp10 - (d.len - 1);
  return d;
}

// No plus sign is written. A float's decimal exponent has at most two digits, so eight bytes of
// room cover it.
void append_exponent(Out& out, int e) {
  if (e < 0) {
    out += '-';
    e = -e;
  }
  char* p = out.room(8);
  out.commit(static_cast<std::size_t>(std::to_chars(p, p + 8, e).ptr - p));
}

void append_replacement(Out& out) { out.append("\xEF\xBF\xBD", 3); }

}  // namespace

// The used size is taken before resize, and p_ and end_ are recomputed because resizing may move
// the data. The string at least doubles, or grows to fit the request plus kStep.
void Out::grow(std::size_t n) {
  const std::size_t used = size();
  s_.resize(std::max(s_.size() * 2, used + n + kStep));
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

// A negative zero writes '-' and then "0.0", giving "-0.0".
void append_f32(Out& out, float v) {
  if (!std::isfinite(v)) {
    out += std::string_view("null");
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0.0f) {
    out += std::string_view("0.0");
    return;
  }
  const float a = std::fabs(v);
  // Between 0.001 and 2^24 the fixed form is used directly. Thirty-two bytes take the digits and
  // two more take an added ".0", so 3 becomes "3.0" and 1.5 stays "1.5".
  if (a >= 0.001f && a < 16777216.0f) {
    // The common case (times in seconds): here the shortest fixed form has
    // the same digits as the shortest scientific one, and is laid out alike.
    char* const p = out.room(34);
    const char* end = std::to_chars(p, p + 32, a, std::chars_format::fixed).ptr;
    std::size_t n = static_cast<std::size_t>(end - p);
    bool point = false;
    for (std::size_t i = 0; i < n; ++i) point |= p[i] == '.';
    if (!point) {
      p[n++] = '.';
      p[n++] = '0';
    }
    out.commit(n);
    return;
  }
  const Decimal d = decompose(a);
  const int len = d.len;
  const int k = d.exp;
  // kk counts the digits before the point. For 1.5e12, len 2, k 11 and kk 13 give
  // "1500000000000.0"; 1.5e13 has kk 14 and becomes "1.5e13". For 0.0001234, kk is -3, giving
  // "0.0001234". For 1e-7, kk is -6, so it falls to "1e-7".
  const int kk = len + k;  // 10^(kk-1) <= v < 10^kk
  if (0 <= k && kk <= 13) {
    // 1234e7 -> 12340000000.0
    out.append(d.digits, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += std::string_view(".0");
  } else if (0 < kk && kk <= 13) {
    // 1234e-2 -> 12.34
    out.append(d.digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits + kk, static_cast<std::size_t>(len - kk));
  } else if (-6 < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += std::string_view("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, static_cast<std::size_t>(len));
  } else if (len == 1) {
    // 1e30
    out += d.digits[0];
    out += 'e';
    append_exponent(out, kk - 1);
  } else {
    // 1234e30 -> 1.234e33
    out += d.digits[0];
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(len - 1));
    out += 'e';
    append_exponent(out, kk - 1);
  }
}

std::string f32_text(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

// Twenty-four bytes hold the twenty digits of any u64, and the sign plus nineteen digits of any
// i64.
void append_u64(Out& out, std::uint64_t v) {
  char* p = out.room(24);
  out.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void append_i64(Out& out, std::int64_t v) {
  char* p = out.room(24);
  out.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

// Bytes below 0x80 that need no escaping are copied in runs. Bytes from 0x80 up are copied as
// whole UTF-8 sequences. Other bytes are escaped by escape::ascii into a six-byte buffer, enough
// for a six-character escape.
void append_str(Out& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go, found eight
    // bytes at a time.
    std::size_t j = i;
    for (std::uint64_t w; j + 8 <= n; j += 8) {
      std::memcpy(&w, s.data() + j, 8);
      if (!reda_vovu_zira::json::escape::plain_word(w)) break;
    }
    while (j < n && reda_vovu_zira::json::escape::kPlain[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = reda_vovu_zira::utf8::sequence_length(s, i);
      // A zero length means no valid sequence starts at i. Only that one byte is replaced, and
      // scanning resumes at the next byte.
      if (len == 0) {
        append_replacement(out);
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    char buf[6];
    const std::string_view e = reda_vovu_zira::json::escape::ascii(c, buf);
    out.append(e.data(), e.size());
    ++i;
  }
  out += '"';
}

// These overloads suit one-off values; a loop of appends can keep a single Out instead.
void append_f32(std::string& out, float v) {
  Out o(out);
  append_f32(o, v);
}

void append_str(std::string& out, std::string_view s) {
  Out o(out);
  append_str(o, s);
}

}  // namespace deza_vezi_stt::json_text
