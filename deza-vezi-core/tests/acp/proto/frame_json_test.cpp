// The frame reader against the JSON library's own strict reader: on a table
// of edge cases and on generated and mutated texts, both must accept the same
// texts and build the same values (types, key order, numbers bit for bit).
#include "acp/proto/frame_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace frame_json_test {

namespace {

namespace proto = reda_vovu_zira::acp::proto;
using Json = reda_vovu_zira::json::Json;

// Stricter than operator==: object members must match key by key in iteration order, and floats
// must match bit for bit. Equal sizes keep ib in range while ia walks a.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    case Json::value_t::number_float: {
      double x = a.get<double>();
      double y = b.get<double>();
      // Comparing bytes tells -0.0 from 0.0, which == treats as equal, so "-0.0" must keep its
      // sign bit in both readers.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Checks one text; returns whether it was accepted.
bool check(const std::string& text) {
  // With exceptions off and no callback, the library returns a discarded value instead of
  // throwing, and that discarded value marks refusal.
  Json want = Json::parse(text.begin(), text.end(), nullptr, false);
  auto got = proto::parse_frame(text);
  if (want.is_discarded()) {
    EXPECT_FALSE(got.has_value()) << "accepted what the library refuses: " << text;
    return false;
  }
  EXPECT_TRUE(got.has_value()) << "refused what the library accepts: " << text;
  if (got) {
    EXPECT_TRUE(same(want, *got)) << text << "\nlibrary: " << want.dump() << "\nours:    " << got->dump();
  }
  // The result reports only the library's verdict; disagreements are recorded by the EXPECTs
  // above, not returned.
  return true;
}

TEST(AcpFrameJson, EdgeCasesMatchTheLibrary) {
  const char* cases[] = {
      "", " ", "{}", " {} ", "{}\r", "[]", "[ ]", "{ }", "null", "true", "false", "nul", "truex", "0", "-0", "-0.0",
      "01", "-", "1.", ".5", "+1", "1e", "1e+", "1E+2", "1e-2", "1.5e300", "1e999", "-1e999", "1e-400", "5e-324",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "0.1", "2.5e-5",
      R"("")", R"("a")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12g4")", R"("\x")",
      "\"raw\ttab\"", "\"raw\x01\"", "\"del\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xc0\xaf\"", "\xef\xbb\xbf{}", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":1,}", "[1,]", "[1 2]",
      "{\"a\" 1}", "{a:1}", "{\"a\":1}}", "[[[[[]]]]]", "[[[[[]]]]", "{\"\":{\"\":[null]}}", "1 2", "[] []", "\"a\" x",
      "[-]", "[1,-0,2.0,-3]", "{\"x\":[true,false,null,{\"y\":\"z\"}]}", "\t\n {\"k\" : [ 1 , 2 ] } \n",
      "[1e2,1E2,1e+2,1e-0]", "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":null}", "/*c*/{}", "{}//c", "NaN", "Infinity",
  };
  for (const char* c : cases) check(c);
  // 128 nested empty arrays sit exactly at the cap.
  std::string nested(128, '[');
  nested += std::string(128, ']');
  check(nested);
  // Nesting is capped at 128 levels (empty containers count): a deeper value
  // would overflow the stack when it is copied or written back.
  auto nest = [](std::size_t levels, const std::string& inner) {
    std::string t;
    for (std::size_t i = 0; i < levels; ++i) t += i % 2 ? "{\"k\":" : "[";
    t += inner;
    for (std::size_t i = levels; i-- > 0;) t += i % 2 ? "}" : "]";
    return t;
  };
  // 128 containers around a scalar pass, as do 127 around an empty container (128 in all); one
  // level more is refused.
  EXPECT_TRUE(proto::parse_frame(nest(128, "1")).has_value());
  EXPECT_TRUE(proto::parse_frame(nest(127, "[]")).has_value());
  EXPECT_TRUE(proto::parse_frame(nest(127, "{}")).has_value());
  EXPECT_FALSE(proto::parse_frame(nest(129, "1")).has_value());
  EXPECT_FALSE(proto::parse_frame(nest(128, "[]")).has_value());
  EXPECT_FALSE(proto::parse_frame(nest(128, "{}")).has_value());
  // This is checked against parse_frame alone, not through check.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_FALSE(proto::parse_frame(deep).has_value());
}

// About 2.2 MB of string with escapes every 97 pieces and 3- and 4-byte UTF-8 every 1013, all of
// which must read the same as the library.
TEST(AcpFrameJson, LongStringsWithEscapesAndUnicode) {
  std::string s;
  for (int i = 0; i < 200000; ++i) {
    s += "plain text ";
    if (i % 97 == 0) s += "\\n\\\"\\u00e9";
    if (i % 1013 == 0) s += "\xe2\x82\xac\xf0\x9f\x98\x80";
  }
  EXPECT_TRUE(check("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + s + "\"}"));
  // A raw control byte, a 0xff byte that can never start UTF-8, and an unclosed string must each
  // be refused by both readers.
  EXPECT_FALSE(check("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + s + "\x01\"}"));
  EXPECT_FALSE(check("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + s + "\xff\"}"));
  EXPECT_FALSE(check("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + s));
}

// Random JSON values written by the library, then mutated byte-wise.
class Gen {
 public:
  // A fixed seed makes every run generate the same texts.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  Json value(int depth) {
    // Past depth 3 only choices 0 to 5 (scalars) are drawn, so at most four container levels nest.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Two 32-bit draws subtracted give signed values; case 3 shifts by up to 39 bits into large
      // unsigned ones; case 4 divides by 7 for a fraction and scales by 2^-100 to 2^99.
      case 2: return static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_());
      case 3: return static_cast<std::uint64_t>(rng_()) << pick(40);
      case 4: return std::ldexp(static_cast<double>(rng_()) / 7.0, static_cast<int>(pick(200)) - 100);
      case 5: return text();
      case 6: {
        Json a = Json::array();
        for (auto n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (auto n = pick(5); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  std::string mutate(std::string t) {
    static const char* pieces[] = {"\"", "\\", "u", "{", "}", "[", "]", ",", ":", "0", "9", "-", "e", ".", " ",
                                   "\x80", "\xff", "\x01", "\\u", "\\ud800", "\\udc00", "1e999", "E", "+", "\n"};
    // One to three edits, each an erase, an insert or a one-byte replace with a piece chosen to
    // break syntax, numbers, escapes or UTF-8; an emptied text stops early.
    for (auto n = pick(3) + 1; n > 0 && !t.empty(); --n) {
      const auto at = pick(static_cast<std::uint32_t>(t.size()));
      switch (pick(3)) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, pieces[pick(std::size(pieces))]); break;
        default: t.replace(at, 1, pieces[pick(std::size(pieces))]); break;
      }
    }
    return t;
  }

  // n of 0 returns 0, so no caller takes a remainder by zero.
  std::uint32_t pick(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(rng_() % n); }

 private:
  std::string text() {
    static const char* parts[] = {"a", "key", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"", "\\", "\n", "\t",
                                  "\x01", "/", " ", "id", "method", "\x7f"};
    std::string s;
    // Up to five pieces, mixing multibyte UTF-8 with quotes, backslashes and control bytes that
    // the writer must escape.
    for (auto n = pick(6); n > 0; --n) s += parts[pick(std::size(parts))];
    return s;
  }
  std::mt19937 rng_;
};

TEST(AcpFrameJson, GeneratedAndMutatedTextsMatchTheLibrary) {
  Gen gen(20261213);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    // The value is written either compact (-1) or indented by one space, so whitespace handling is
    // exercised too.
    const std::string text = gen.value(0).dump(gen.pick(2) ? -1 : 1);
    EXPECT_TRUE(check(text));
    // A repeated key: the library keeps the first place and the last value.
    if (text.size() > 2 && text.front() == '{' && text != "{}")
      check(text.substr(0, text.size() - 1) + "," + text.substr(1));
    // A mutation may leave the text valid or not; check reports which, and the tallies are kept.
    for (int m = 0; m < 3; ++m) (check(gen.mutate(text)) ? accepted : refused) += 1;
  }
  // Both floors show the mutations reach both outcomes often enough for the comparison to mean
  // something.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 1000);
}

// One thread reads frame after frame: a large frame, frames cut off at every
// depth and small ones after them read as if each were the first.
TEST(AcpFrameJson, FramesReadOneAfterAnotherStayApart) {
  std::string big = R"({"items":[)";
  for (int i = 0; i < 1000; ++i) big += (i ? "," : "") + std::string(R"({"k":)") + std::to_string(i) + "}";
  big += R"(],"tail":{"a":[1,2,{"b":"c"}]}})";
  // The second text lacks its closing brace.
  std::vector<std::string> texts = {big, R"({"a":[1])"};
  for (std::size_t cut = 1; cut < 40; ++cut) texts.push_back(big.substr(0, cut));
  // Every prefix here is incomplete, so each must be refused; the two complete frames after each
  // one show that a refused or large frame leaves nothing that changes the next read.
  for (std::size_t cut = big.size() - 30; cut < big.size(); ++cut) texts.push_back(big.substr(0, cut));
  for (const std::string& text : texts) {
    check(text);
    EXPECT_TRUE(check(R"({"x":{"y":[true,{"z":null}]},"w":[]})"));
    EXPECT_TRUE(check("[[[]],{}]"));
  }
}

}  // namespace

}  // namespace frame_json_test
