#include "acp/record/writer.hpp"

#include <gtest/gtest.h>

namespace acp_record_writer_test {

namespace {

namespace writer = reda_vovu_zira::acp::record::writer;
using reda_vovu_zira::json::Json;

// The state file's writer gives exactly the node's compact text.
TEST(RecordWriter, SameTextAsTheNodesCompactWriter) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  std::vector<Json> values = {
      Json(nullptr), Json(true), Json(-5), Json(UINT64_MAX), Json(0.25), Json(1e100), Json(-0.0), Json(3.0),
      Json(controls + "\"\\/\x7f"), Json("é … 𝄞 plain"),
      // Invalid UTF-8: lone continuation, overlong, surrogate, truncated, beyond U+10FFFF.
      Json(std::string("a\x80z")), Json(std::string("\xC0\xAF")), Json(std::string("\xED\xA0\x80")),
      Json(std::string("\xE2\x80")), Json(std::string("\xF4\x90\x80\x80")), Json(std::string("ok\xFF")),
      Json{{"z", 1}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"k\n", {{"nested", "v"}}}},
      Json::array(), Json::object()};
  for (const auto& v : values) {
    EXPECT_EQ(writer::compact(v), reda_vovu_zira::json::compact(v)) << reda_vovu_zira::json::compact(v);
    if (v.is_string()) {
      EXPECT_EQ(writer::string_bytes(v.get<std::string>()), reda_vovu_zira::json::compact(v).size());
    }
  }
}

// Special bytes at every offset of the eight-byte scan.
TEST(RecordWriter, SpecialBytesAtEveryOffset) {
  for (const std::string& special : std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xFF", "\x7f", " "}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s(20, 'a');
      s.replace(at, 1, special);
      EXPECT_EQ(writer::compact(Json(s)), reda_vovu_zira::json::compact(Json(s))) << at;
    }
  }
}

// Appended behind text the buffer already holds, at every size the buffer
// grows through, an invalid string falling back mid-buffer included.
TEST(RecordWriter, AppendsBehindWhatTheBufferHolds) {
  Json big = Json::object();
  for (int i = 0; i < 200; ++i) big["k" + std::to_string(i)] = Json::array({i, std::string(i, 'x'), "q\"", nullptr});
  big["bad"] = std::string("ok\xFF");
  std::string out = "prefix:";
  std::string expected = out;
  for (const Json& v : {Json(1), big, Json("tail"), Json::object(), big}) {
    writer::value(out, v);
    expected += reda_vovu_zira::json::compact(v);
    ASSERT_EQ(out, expected);
  }
  writer::string(out, std::string("\xC0"));
  EXPECT_EQ(out, expected + reda_vovu_zira::json::compact(Json(std::string("\xC0"))));
}

}  // namespace

}  // namespace acp_record_writer_test
