// The text writer: floats in their shortest 32-bit form (checked against
// numpy's float32 text over a large random sample), their layout, and
// string escaping.
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "testkit/testkit.hpp"

namespace json_text_test {

namespace {
namespace stt_json_text_test {

namespace jt = deza_vezi_stt::json_text;

// memcpy copies the bit pattern into the float unchanged, avoiding a value conversion.
float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
std::uint32_t to_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Significant digits and the decimal exponent of the first digit, from any
// decimal text ("0.00123" and "1.23e-3" both give {"123", -3}).
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
  bool operator==(const Digits&) const = default;
};

// Worked example: for "0.00123", whole is "0" and frac is "00123", so all is "000123" and point is
// 1. Dropping three leading zeros gives "123" with point -2, so exp is -2 - 1 + 0 = -3. For
// "1.23e-3", e is -3 and all is "123" with point 1, so exp is 1 - 1 - 3 = -3.
Digits digits_of(std::string_view s) {
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  int e = 0;
  if (auto p = s.find_first_of("eE"); p != std::string_view::npos) {
    std::string_view es = s.substr(p + 1);
    // from_chars rejects a leading '+', and numpy writes exponents such as "e+00".
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), e);
    s = s.substr(0, p);
  }
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  std::string all = std::string(whole) + std::string(frac);
  int point = static_cast<int>(whole.size());  // digits before the point
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  all.erase(0, lead);
  point -= static_cast<int>(lead);
  while (!all.empty() && all.back() == '0') all.pop_back();
  d.digits = all;
  d.exp = point - 1 + e;
  return d;
}

TEST(SttJsonTextFloat, Layout) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},        {-0.0f, "-0.0"},       {3.0f, "3.0"},          {12.5f, "12.5"},
      {0.1f, "0.1"},        {1.2f, "1.2"},         {12.346f, "12.346"},    {100.0f, "100.0"},
      {1e7f, "10000000.0"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"},  {1.5e13f, "1.5e13"},
      {1234.5678f, "1234.5677"}, {0.001f, "0.001"}, {1e-5f, "0.00001"},   {1.5e-6f, "0.0000015"},
      {1e-6f, "0.000001"},     {1e-7f, "1e-7"},       {1.25e-7f, "1.25e-7"},  {-2.5f, "-2.5"},
      {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"}, {1.1754944e-38f, "1.1754944e-38"},
      {16777216.0f, "16777216.0"}, {0.3f, "0.3"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(jt::f32_text(c.v), c.text) << c.text;
}

// numpy prints a float32 as its shortest round-trip decimal: the same
// digits must come out here, and the text must read back to the same bits.
TEST(SttJsonTextFloat, ShortestDigitsAgreeWithNumpy) {
  const std::string python = "/usr/bin/python3";
  if (testkit::run({python, "-c", "import numpy"}).status != 0)
    GTEST_SKIP() << "Debian's python3-numpy is not installed (scripts/deps installs it)";

  // A fixed seed gives the same sample on every run, so any failure can be reproduced.
  std::mt19937 rng(20261213);
  std::vector<std::uint32_t> bits;
  // These hand-picked bit patterns are checked ahead of the random ones.
  const std::uint32_t specials[] = {0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x3F800000, 0x3DCCCCCD,
                                    0x80000001, 0x4B800000, 0x4B7FFFFF, 0x33D6BF95, 0x5F000000, 0x2F800000};
  bits.assign(std::begin(specials), std::end(specials));
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_real_distribution<float> seconds(0.0f, 20000.0f);
  // Each pass adds up to two values: a random finite bit pattern and a time between 0 and 20000. A
  // non-finite draw is skipped whole, because it prints as null and numpy has no digits to compare
  // with it.
  while (bits.size() < 60000) {
    std::uint32_t b = any(rng);
    if (!std::isfinite(from_bits(b))) continue;
    bits.push_back(b);
    bits.push_back(to_bits(seconds(rng)));  // the times a transcript holds
  }
  std::string input;
  // The bit patterns go to numpy as decimal integers, one per line, and are viewed as float32 on
  // the other side.
  for (std::uint32_t b : bits) input += std::to_string(b) + "\n";
  const char* script =
      "import sys, numpy as np\n"
      "v = np.array([int(l) for l in sys.stdin.read().split()], dtype=np.uint32).view(np.float32)\n"
      "sys.stdout.write('\\n'.join(np.format_float_scientific(x, unique=True) for x in v))\n";
  testkit::RunOptions opts;
  opts.stdin_text = input;
  opts.timeout_ms = 120000;
  // The timeout is 120000 ms, which gives numpy two minutes to format the whole sample.
  const auto r = testkit::run({python, "-c", script}, opts);
  ASSERT_EQ(r.status, 0) << r.err;

  std::size_t i = 0;
  std::size_t start = 0;
  int mismatches = 0;
  // Output lines are read in step with bits, so line i is numpy's text for bits[i].
  while (start <= r.out.size() && i < bits.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string oracle = r.out.substr(start, end - start);
    const float v = from_bits(bits[i]);
    const std::string ours = jt::f32_text(v);
    float back = 0.0f;
    // from_chars reads both plain and exponent layouts, so reading the text back checks that it
    // round-trips to the same bits.
    std::from_chars(ours.data(), ours.data() + ours.size(), back);
    const bool same_bits = to_bits(back) == bits[i];
    // Digits and exponent are compared instead of whole texts, since numpy always uses scientific
    // layout.
    const bool same_digits = digits_of(ours) == digits_of(oracle);
    // Every finite value must contain a '.' or an 'e'.
    const bool has_mark = ours.find_first_of(".e") != std::string::npos;
    // Only the first ten mismatches are reported; all of them are counted.
    if ((!same_bits || !same_digits || !has_mark) && ++mismatches <= 10)
      ADD_FAILURE() << "bits " << bits[i] << ": ours " << ours << ", numpy " << oracle;
    ++i;
    start = end + 1;
  }
  // The output must have exactly one line per input value.
  EXPECT_EQ(i, bits.size());
  EXPECT_EQ(mismatches, 0);
}

TEST(SttJsonTextString, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é ▁ 😀", "\"é ▁ 😀\""},
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Well-formed characters, escapes and broken sequences side by side.
      {"d'être\"à\xC3", "\"d'être\\\"à\xEF\xBF\xBD\""},
      {"日本\n語\xE6\x97", "\"日本\\n語\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"é\xF0\x9F\x98", "\"é\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    jt::append_str(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(SttJsonTextString, EveryByteAnywhereInALongRun) {
  // Long plain runs are scanned several bytes at a time: a byte that needs
  // work is found at every place of such a run, next to plain neighbours
  // at the edges of what is scanned together.
  struct Special {
    std::string in;
    std::string out;
  };
  std::vector<Special> specials = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"é", "é"},
                                   {"\xFF", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"}, {" ", " "}, {"~", "~"}, {"!", "!"},
                                   {"😀", "😀"}, {"éà", "éà"}, {"é\xFF", "é\xEF\xBF\xBD"}, {"😀\"", "😀\\\""},
                                   {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"\xC3\n", "\xEF\xBF\xBD\\n"}};
  // Three control bytes whose escapes are built here instead of written out by hand.
  for (int c : {0x00, 0x01, 0x1f}) {
    const char hex[] = "0123456789abcdef";
    specials.push_back({std::string(1, static_cast<char>(c)), std::string("\\u00") + hex[c >> 4] + hex[c & 15]});
  }
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const Special& sp : specials)
    for (std::size_t at = 0; at <= 24; ++at) {
      // The special text is inserted at position at inside the plain run of 36 characters, so it
      // moves through positions 0 to 24 with plain bytes on both sides.
      const std::string in = plain.substr(0, at) + sp.in + plain.substr(at);
      std::string out;
      jt::append_str(out, in);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + sp.out + plain.substr(at) + "\"") << at;
    }
}

}  // namespace stt_json_text_test
}  // namespace

}  // namespace json_text_test
