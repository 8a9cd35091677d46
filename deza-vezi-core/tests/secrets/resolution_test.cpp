// Secret references: the grammar with its byte limits, the field rule, and the
// refusal of references anywhere in ordinary tool arguments.
#include "secrets/resolution.hpp"

#include <gtest/gtest.h>

#include "secrets/text_rules.hpp"

namespace resolution_test {

namespace res = reda_vovu_zira::secrets::resolution;
using reda_vovu_zira::json::Json;

TEST(SecretReference, ValidReferencesSplitAtTheFirstSlash) {
  struct Case {
    std::string text, alias, field;
  };
  const std::string a128(128, 'a'), f256(256, 'f');
  std::string two_byte_128;
  for (int i = 0; i < 128; ++i) two_byte_128 += "\xC3\xA9";  // é
  const Case cases[] = {
      {"secret://mail/token", "mail", "token"},
      {"secret://a/b/c", "a", "b/c"},
      {"secret://a:b.c_d-e/x", "a:b.c_d-e", "x"},
      {"secret://" + a128 + "/" + f256, a128, f256},
      {"secret://a/" + two_byte_128, "a", two_byte_128},
      {"secret://a/API key", "a", "API key"},
      {"secret://a/cl\xC3\xA9", "a", "cl\xC3\xA9"},
      {"secret://a/login/password", "a", "login/password"},
  };
  for (const Case& c : cases) {
    auto r = res::parse_reference(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->alias, c.alias);
    EXPECT_EQ(r->field, c.field);
    // views into the input, nothing copied
    EXPECT_GE(r->alias.data(), c.text.data());
    EXPECT_LE(r->field.data() + r->field.size(), c.text.data() + c.text.size());
  }
}

TEST(SecretReference, MalformedReferencesGiveOneText) {
  std::string two_byte_129;
  for (int i = 0; i < 129; ++i) two_byte_129 += "\xC3\xA9";
  const std::string cases[] = {
      "secret://", "secret://a", "secret://a/", "secret:///x", "secret://a//x", "secret://a/x/", "secret://a/./x",
      "secret://a/x/..", "secret://a/x#y", "secret://a/x?y", "secret://a/x\ty", "secret://a/x\ny", "Secret://a/x",
      "SECRET://a/x", "secret:/a/x", "secret://a b/x", "secret://a@b/x", "secret://" + std::string(129, 'a') + "/x",
      "secret://a/" + std::string(257, 'f'), "secret://a/" + two_byte_129, "secret://a/x\xC2\x85",  // U+0085
      "secret://a/x\x7F", " secret://a/x", "",
  };
  for (const std::string& text : cases) {
    auto r = res::parse_reference(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "malformed secret reference");
  }
  // U+00A0 follows the C1 block and is an ordinary character.
  EXPECT_TRUE(res::valid_field("x\xC2\xA0y"));
}

// A reference's field and a catalog field follow one rule: over-long
// encodings of control characters are controls too.
TEST(SecretReference, FieldRuleIsTheCatalogs) {
  const std::string cases[] = {
      "x",          "a/b",          "x\xC2\xA0y",    "x\xC2\x85",      "x\x7F",         "x\xC0\x80y",
      "x\xC1\x9B",  "x\xE0\x80\x9B", "x\xE0\x81\x9F", "x\xF0\x80\x80\x8A", "x\xC3\xA9",      "x\xFFy",
      "x\xE2\x80\xA8", std::string(256, 'f'), std::string(257, 'f'), "a//b", "a/./b", "#", "",
  };
  for (const std::string& field : cases)
    EXPECT_EQ(res::valid_field(field), reda_vovu_zira::secrets::text::valid_field(field)) << field;
  EXPECT_FALSE(res::valid_field("x\xC0\x80y"));  // an over-long NUL
  EXPECT_FALSE(res::parse_reference("secret://a/x\xC0\x9B").ok());  // an over-long ESC
  EXPECT_TRUE(res::valid_field("x\xC3\xA9"));
}

TEST(SecretReference, RejectFindsTheMarkerAnywhere) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"q": "please see secret://x in the middle"})",
       "secret references require the authenticated HTTP or protected browser executor"},
      {R"([1, {"a": {"b": [true, "mysecret://y"]}}])",
       "secret references require the authenticated HTTP or protected browser executor"},
      {R"({"ok": 1, "secret://a/b": 2})", "secret references are not ordinary tool arguments"},
      // the name is checked before its own value
      {R"({"secret://a/b": "secret://a/b"})", "secret references are not ordinary tool arguments"},
      // document order: an earlier value wins over a later name
      {R"({"a": "secret://x", "secret://y": 1})",
       "secret references require the authenticated HTTP or protected browser executor"},
      {R"({"a": 1, "b": true, "c": null, "d": [2.5, false]})", nullptr},
      {R"("SECRET://a/b")", nullptr},
      {R"("secret:/a/b")", nullptr},
      {R"(null)", nullptr},
  };
  for (const Case& c : cases) {
    auto st = res::reject_references(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.json;
      EXPECT_EQ(st.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(st.ok()) << c.json;
    }
  }
}

TEST(SecretReference, RejectWalksDeepNestingWithoutRecursion) {
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  cur->push_back("secret://a/b");
  auto st = res::reject_references(deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "secret references require the authenticated HTTP or protected browser executor");
  // nlohmann's own destructor is iterative, so dropping `deep` is safe too.
}

}  // namespace resolution_test
