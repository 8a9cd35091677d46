#include "json.hpp"

#include <gtest/gtest.h>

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
