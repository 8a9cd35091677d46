#include "json.hpp"
#include "json_fast.hpp"
#include "json_nul.hpp"
#include "testkit/json_kinds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_test {

namespace rvz = reda_vovu_zira;
using rvz::json::Json;

TEST(Json, CompactKeepsOrderAndReplacesBadUtf8) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = std::string("ok\xff");
  EXPECT_EQ(rvz::json::compact(v), "{\"z\":1,\"a\":\"ok\xEF\xBF\xBD\"}");
  EXPECT_EQ(rvz::json::pretty(v), "{\n  \"z\": 1,\n  \"a\": \"ok\xEF\xBF\xBD\"\n}");
}

TEST(Json, StrictParseRefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(rvz::json::parse(R"({"a":1,"a":2})").ok());
  auto top = rvz::json::parse(R"({"a":1,"a":2})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error(), "duplicate key 'a'");
  auto nested = rvz::json::parse(R"({"x":{"b":1},"y":{"b":2,"c":{"d":1,"d":1}}})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "duplicate key 'd'");
  EXPECT_TRUE(rvz::json::parse(R"({"x":{"b":1},"y":{"b":2}})", {.refuse_duplicate_keys = true}).ok());
  EXPECT_FALSE(rvz::json::parse("{", {.refuse_duplicate_keys = true}).ok());
}

TEST(Json, IntegersStayApartFromFloats) {
  auto v = rvz::json::parse(R"([5, 5.0, -3, 18446744073709551615])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(rvz::json::as_i64((*v)[0]), 5);
  EXPECT_FALSE(rvz::json::as_i64((*v)[1]).has_value());
  EXPECT_FALSE(rvz::json::as_u64((*v)[2]).has_value());
  EXPECT_EQ(rvz::json::as_i64((*v)[2]), -3);
  EXPECT_FALSE(rvz::json::as_i64((*v)[3]).has_value());
  EXPECT_EQ(rvz::json::as_u64((*v)[3]), UINT64_MAX);
}

namespace {

// `levels` arrays and objects alternating, around a string that itself holds
// brackets and escaped quotes (which must not count).
std::string nested(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close.insert(0, "]");
    } else {
      open += "{\"k\":";
      close.insert(0, "}");
    }
  }
  return open + R"("[[{ \"]]} \\")" + close;
}

}  // namespace

TEST(Json, NestingIsCappedAt128Levels) {
  namespace json = rvz::json;
  ASSERT_EQ(json::kMaxDepth, 128u);
  for (std::size_t levels : {0u, 1u, 127u, 128u}) {
    const std::string text = nested(levels);
    EXPECT_FALSE(json::deeper_than(text)) << levels;
    EXPECT_TRUE(json::parse(text).ok()) << levels;
    EXPECT_TRUE(json::parse(text, {.refuse_duplicate_keys = true}).ok()) << levels;
    EXPECT_TRUE(json::read(text).has_value()) << levels;
  }
  for (std::size_t levels : {129u, 130u, 100'000u}) {
    const std::string text = nested(levels);
    std::size_t at = 0, opened = 0;  // the offset of the 129th opening bracket
    for (; at < text.size(); ++at)
      if ((text[at] == '[' || text[at] == '{') && ++opened == 129) break;
    EXPECT_EQ(json::deeper_than(text), std::optional<std::size_t>(at)) << levels;
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed.ok()) << levels;
    EXPECT_TRUE(parsed.error().starts_with("invalid JSON: nesting deeper than 128 levels at line 1, column "))
        << parsed.error();
    EXPECT_FALSE(json::parse(text, {.refuse_duplicate_keys = true}).ok()) << levels;
    EXPECT_FALSE(json::read(text).has_value()) << levels;
  }
  // Empty containers open a level too; the position names line and column.
  std::string empties(128, '[');
  empties += "\n []";
  empties.append(128, ']');
  EXPECT_EQ(json::parse(empties).error(), "invalid JSON: nesting deeper than 128 levels at line 2, column 2");
  // Brackets inside strings, escaped quotes and a trailing backslash escape.
  EXPECT_FALSE(json::deeper_than("\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\""));
  EXPECT_FALSE(json::deeper_than(std::string("\"\\\\\"") + "[1]"));
  EXPECT_FALSE(json::deeper_than("\"unterminated [[[["));
}

// Found by fuzzing: the library's reader takes a NUL byte for the end of the
// input, so a frame or file with anything after one read as its first value.
TEST(Json, ANulByteIsRefusedNotTakenForTheEnd) {
  namespace json = rvz::json;
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"11\0\x07"s, "invalid JSON: a NUL byte at line 1, column 3"},
      {"{\"type\":\"pong\"}\0{\"type\":\"x\"}"s, "invalid JSON: a NUL byte at line 1, column 16"},
      {"[1,\n2]\n\0"s, "invalid JSON: a NUL byte at line 3, column 1"},
      {"\0"s, "invalid JSON: a NUL byte at line 1, column 1"},
      {"\"a\0b\""s, "invalid JSON: a NUL byte at line 1, column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::nul_byte(c.text), c.text.find('\0'));
    EXPECT_FALSE(json::read(c.text).has_value());
    auto parsed = json::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_FALSE(json::parse(c.text, {.refuse_duplicate_keys = true}).ok());
  }
  // An escaped NUL inside a string is JSON.
  auto escaped = json::read(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
  EXPECT_FALSE(json::nul_byte(R"(["a\u0000b"])"));
}

// Found by fuzzing: a number too large for a double made the library throw
// out_of_range while the reader looked for its message, which only caught
// parse errors, so the exception left the reader (a status file, a service
// body or an MCP server's line holding 1e400 threw instead of being refused).
TEST(Json, ANumberPastTheDoubleRangeIsAParseError) {
  namespace json = rvz::json;
  for (const std::string text : {"1e400", "[-1e400]", R"({"pid":42,"x":88800000000.5E0000000000000622899944})"}) {
    rvz::Result<Json> parsed = Json();
    EXPECT_NO_THROW(parsed = json::parse(text)) << text;
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.error().starts_with("invalid JSON: ")) << parsed.error();
    EXPECT_NE(parsed.error().find("number overflow"), std::string::npos) << parsed.error();
    EXPECT_NO_THROW(parsed = json::parse(text, {.refuse_duplicate_keys = true})) << text;
    EXPECT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(json::read(text).has_value()) << text;
  }
}

namespace {

// What the JSON library itself makes of `text` under the readers' rules.
std::optional<std::string> library_reading(std::string_view text) {
  if (rvz::json::deeper_than(text) || rvz::json::nul_byte(text)) return std::nullopt;
  const Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v.dump();
}

}  // namespace

// The quick reader agrees with the library on every text, valid or not, and
// the texts it leaves to the library still read the same through json::read.
TEST(Json, TheQuickReaderReadsEveryTextAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}}})",
      R"( [1, -1, 0, -0, 18446744073709551615, -9223372036854775808, 9223372036854775807] )",
      R"([1.5, -0.0, 1e3, 1E+3, 2.5e-3, 0.1, 123456789.123456789, 1.7976931348623157e308])",
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})", R"({})", R"([])", R"([[],{}])",
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\ud83d\ude00\u0000")", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "true", "false", "null", " \t\r\n 42 \n",
      // refused by both
      "", " ", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "01", "-", "-01", "1.", ".5", "1e", "1e+",
      "+1", "0x10", "tru", "nul", "nan", "Infinity", "1 2", "[1]x", R"("abc)", R"("\x")", R"("\u12G4")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", "\"a\x01b\"", "\"\xC3\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", std::string("[1]\0[2]", 7), std::string("\"a\0b\"", 5),
      "1e400", "-1e400",
      // left to the library
      "\xEF\xBB\xBF[1]", "18446744073709551616", "-9223372036854775809", "1e-400", "4.9e-324",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto expected = library_reading(text);
    const auto quick = rvz::json::fast::read(text);
    if (quick) {
      ASSERT_TRUE(expected.has_value());
      const Json library = Json::parse(text);
      EXPECT_EQ(testkit::typed_text(*quick), testkit::typed_text(library));
    }
    const auto read = rvz::json::read(text);
    ASSERT_EQ(read.has_value(), expected.has_value());
    if (read) {
      EXPECT_EQ(read->dump(), *expected);
    }
    const auto parsed = rvz::json::parse(text);
    ASSERT_EQ(parsed.ok(), expected.has_value());
    if (parsed.ok()) {
      EXPECT_EQ(testkit::typed_text(*parsed), testkit::typed_text(*read));
    }
  }
  // The common texts take the quick way.
  EXPECT_TRUE(rvz::json::fast::read(texts[0]));
  EXPECT_TRUE(rvz::json::fast::read(texts[10]));
  // Nesting: 128 levels read, 129 refused.
  EXPECT_TRUE(rvz::json::fast::read(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(rvz::json::read(std::string(129, '[') + std::string(129, ']')));
}

TEST(Json, CompactTextIsTheLibrarysText) {
  const std::vector<Json> values = {
      Json::parse(R"({"b":1,"a":[true,false,null,-5,18446744073709551615,"x"],"c":{}})"),
      Json("quote\" backslash\\ slash/ \b\f\n\r\t \x01\x1f\x7f é € 😀"),
      Json(std::string("nul\0inside", 10)),
      Json("bad \xC3 utf8 \xFF end"),
      Json::parse(R"({"k\u0001ey":"v"})"),
      Json(1.5), Json::parse("[0.1, 1e300, -0.0, 3]"),
      Json(Json::value_t::array), Json(Json::value_t::object), Json(),
  };
  for (const auto& v : values) {
    const std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(rvz::json::compact(v), expected);
    std::string out = "before ";
    rvz::json::fast::append(out, v);
    EXPECT_EQ(out, "before " + expected);
  }
}

}  // namespace json_test
