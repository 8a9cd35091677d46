// The event stream reader on its own: line splitting across reads, the line
// rules, tool-call assembly by index, and usage.
#include <gtest/gtest.h>

#include "llama/stream.hpp"

namespace stream_test {

namespace {
namespace llama_stream_test {

using reda_vovu_zira::llama::server::ChatStreamReader;
using reda_vovu_zira::llama::server::ToolCall;

// Collects each content piece the reader hands over; the reader's other callback drops its
// argument.
struct Seen {
  std::vector<std::string> content;
  ChatStreamReader reader{[this](std::string s) { content.push_back(std::move(s)); }, [](std::string) {}};
};

TEST(LlamaStreamReader, LinesSplitAcrossReadsAndTheEndMarker) {
  Seen s;
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
  bool more = true;
  // Seven-byte slices split lines and the CRLF across reads; the loop stops once feed returns
  // false, which happens at the end marker, so "after" never arrives and the null and empty
  // contents add nothing.
  for (std::size_t i = 0; i < body.size() && more; i += 7) more = s.reader.feed(std::string_view(body).substr(i, 7));
  EXPECT_FALSE(more);
  EXPECT_TRUE(s.reader.ended());
  EXPECT_FALSE(s.reader.error());
  EXPECT_EQ(s.content, (std::vector<std::string>{"he", "llo"}));
}

TEST(LlamaStreamReader, LastLineWithoutLineFeedAndToolCallIndexes) {
  Seen s;
  s.reader.feed(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"a\",\"arguments\":\"1\"}},"
      "{\"index\":0,\"function\":{\"arguments\":\"2\"}},{\"index\":-3,\"id\":\"neg\"},"
      "{\"index\":18446744073709551615,\"function\":{\"arguments\":\"3\"}},{\"index\":1.5,\"id\":\"\"}]}}]}\n");
  // This line has no line feed, so finish must flush it. 4294967297 is 2^32 + 1, whose low 32 bits
  // give 1, and the negative completion count reads as 0.
  s.reader.feed("data: {\"usage\":{\"prompt_tokens\":4294967297,\"completion_tokens\":-1}}");
  s.reader.finish();
  EXPECT_FALSE(s.reader.error());
  EXPECT_TRUE(s.reader.usage_seen());
  EXPECT_EQ(s.reader.prompt_tokens(), 1u) << "the low 32 bits";
  EXPECT_EQ(s.reader.completion_tokens(), 0u);
  // As expected here, the call given index -3 comes first, and the pieces with no index or with
  // index 2^64 - 1 all join one call, giving arguments "1", "2", "3" in order.
  EXPECT_EQ(s.reader.tool_calls(), (std::vector<ToolCall>{{"neg", "", ""}, {"", "a", "123"}}));
}

TEST(LlamaStreamReader, AnOverlongLineFailsTheStream) {
  Seen s;
  const std::string piece(1 << 20, 'x');
  bool more = true;
  // Seventeen 1 MiB pieces with no line feed pass the 16 MiB line limit by the last read at the
  // latest.
  for (int i = 0; i < 17 && more; ++i) more = s.reader.feed(piece);
  EXPECT_FALSE(more);
  ASSERT_TRUE(s.reader.error());
  EXPECT_EQ(s.reader.error()->message, "read stream: a line of the stream exceeds 16 MiB");
}

}  // namespace llama_stream_test
}  // namespace

}  // namespace stream_test
