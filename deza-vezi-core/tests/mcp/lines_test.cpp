// The line reader of the MCP client on a byte stream cut at every place: the
// lines come out whole, a carriage return before the newline goes, and a line
// over the bound is dropped up to its newline, however it arrives.
#include "mcp/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcp_lines_test {

namespace mcp = reda_vovu_zira::mcp;

struct Read {
  std::vector<std::string> lines;
  std::size_t dropped = 0;
};

// Feeds `bytes` in chunks of `chunk` bytes into a reader bounded at `max_line`.
Read feed(const std::string& bytes, std::size_t max_line, std::size_t chunk) {
  mcp::LineBuffer buf(max_line);
  Read out;
  std::size_t at = 0;
  for (;;) {
    while (auto line = buf.next()) out.lines.push_back(*line);
    if (at == bytes.size()) break;
    const std::size_t n = std::min(chunk, bytes.size() - at);
    auto room = buf.prepare(chunk + 3);  // more room than arrives
    bytes.copy(room.data(), n, at);
    buf.commit(n);
    at += n;
  }
  out.dropped = buf.dropped();
  return out;
}

TEST(McpLineBuffer, LinesComeOutWholeWhateverTheChunks) {
  const struct {
    std::string bytes;
    std::size_t max_line;
    std::vector<std::string> lines;
    std::size_t dropped;
  } cases[] = {
      {"a\nbc\r\n\n", 16, {"a", "bc", ""}, 0},
      {"no newline yet", 64, {}, 0},
      {"\r\n\r\r\n", 8, {"", "\r"}, 0},
      // The bound counts the newline (and a carriage return before it).
      {"1234567\n12345678\n1234567\r\nok\n", 8, {"1234567", "ok"}, 2},
      // A line far over the bound is dropped up to its newline, also when
      // its newline comes chunks later, and the next line is kept.
      {std::string(100, 'x') + "\n" + "after\n" + std::string(9, 'y'), 8, {"after"}, 1},
      // Room handed out again still holds an earlier read's bytes past what
      // arrived now: only what arrived counts (a whole first chunk, then less).
      {"abcdef\nx", 64, {"abcdef"}, 0},
      {"abcde\n\nxy\nz", 64, {"abcde", "", "xy"}, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 2, 3, 7, 64, 1000}) {
      Read r = feed(c.bytes, c.max_line, chunk);
      EXPECT_EQ(r.lines, c.lines) << c.bytes << " in chunks of " << chunk;
      EXPECT_EQ(r.dropped, c.dropped) << c.bytes << " in chunks of " << chunk;
    }
  }
}

}  // namespace mcp_lines_test
