// The MCP client's reading of a server's output: the line reader, fed the
// bytes in chunks of the input's choosing and with a small bound, gives
// exactly the lines a plain split gives (a carriage return before the
// newline dropped, over-long lines dropped and counted); each line that is
// JSON is then read as a message, whose response carries its result or the
// server's error, and whose request or invalid form gets the answer it must.
// A result is then decoded as every kind of answer the node asks for: a
// listing page is taken whole or not at all, a tool result keeps its content.
#include <string>
#include <vector>

#include "check.hpp"
#include "json.hpp"
#include "mcp/lines.hpp"
#include "mcp/message.hpp"
#include "mcp/results.hpp"

namespace json = reda_vovu_zira::json;
namespace mcp = reda_vovu_zira::mcp;

namespace {

void check_results(const json::Json& result) {
  std::vector<mcp::McpToolInfo> tools(1);
  auto listed = mcp::read_tools("s", result, tools);
  if (listed.ok()) {
    FUZZ_CHECK(tools.size() == 1 + result["tools"].size());
    for (std::size_t i = 1; i < tools.size(); ++i) {
      FUZZ_CHECK(tools[i].server == "s" && result["tools"][i - 1]["name"] == tools[i].name);
      FUZZ_CHECK(tools[i].input_schema.is_object());
    }
  } else {
    FUZZ_CHECK(listed.error() == "invalid tools/list result" && tools.size() == 1);
  }
  std::vector<mcp::McpResourceInfo> resources;
  auto read = mcp::read_resources("s", result, resources);
  if (read.ok()) {
    FUZZ_CHECK(resources.size() == result["resources"].size());
  } else {
    FUZZ_CHECK(read.error() == "invalid resources/list result" && resources.empty());
  }
  auto outcome = mcp::tool_outcome(result);
  if (outcome.ok()) {
    FUZZ_CHECK(outcome->value == result["content"] && outcome->value.is_array());
    FUZZ_CHECK(outcome->is_error == (result.contains("isError") && result["isError"] == true));
    (void)outcome->text();
  } else {
    FUZZ_CHECK(outcome.error() == "invalid MCP tool result");
  }
  auto resource = mcp::check_resource(result);
  FUZZ_CHECK(resource.ok() == (result.is_object() && result.contains("contents") && result["contents"].is_array()));
}

void check_message(const json::Json& parsed) {
  json::Json msg = parsed;
  mcp::Incoming in = mcp::classify(msg);
  const bool rpc = parsed.is_object() && parsed.contains("jsonrpc") && parsed["jsonrpc"] == "2.0";
  using Kind = mcp::Incoming::Kind;
  if (in.kind != Kind::invalid) FUZZ_CHECK(rpc);
  switch (in.kind) {
    case Kind::request:
      FUZZ_CHECK(parsed["method"].is_string() && in.id == parsed["id"]);
      FUZZ_CHECK(in.id.is_string() || in.id.is_number_integer());
      FUZZ_CHECK(in.ping == (parsed["method"] == "ping"));
      break;
    case Kind::notification: FUZZ_CHECK(parsed["method"].is_string() && !parsed.contains("id")); break;
    case Kind::response:
      FUZZ_CHECK(!parsed.contains("method") && json::as_i64(parsed["id"]) == in.response_to);
      FUZZ_CHECK(parsed.contains("result") != parsed.contains("error"));
      if (parsed.contains("result")) {
        FUZZ_CHECK(in.reply.ok() && *in.reply == parsed["result"]);
        check_results(*in.reply);
      } else {
        FUZZ_CHECK(!in.reply.ok() && in.reply.error().starts_with("MCP error "));
      }
      break;
    case Kind::stray: FUZZ_CHECK(!parsed.contains("method") && !json::as_i64(parsed["id"])); break;
    case Kind::invalid: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = 1 + data[0] % 64;
  std::uint32_t seed = data[1];
  const std::string_view bytes = fuzz::text_of(data + 2, size - 2);

  // The plain split: whole lines only; a line without its newline is never given.
  std::vector<std::string> want;
  std::size_t want_dropped = 0;
  for (std::size_t start = 0;;) {
    const std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = bytes.substr(start, nl - start);
    if (line.size() + 1 > max_line) {
      ++want_dropped;
    } else {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      want.emplace_back(line);
    }
    start = nl + 1;
  }

  mcp::LineBuffer lines(max_line);
  std::vector<std::string> got;
  std::size_t at = 0;
  for (;;) {
    while (auto line = lines.next()) got.push_back(std::move(*line));
    if (at == bytes.size()) break;
    seed = seed * 1103515245u + 12345u;
    const std::size_t room = 1 + (seed >> 16) % 97;
    const std::size_t arrived = std::min(bytes.size() - at, 1 + (seed >> 8) % room);
    auto span = lines.prepare(room);
    FUZZ_CHECK(span.size() == room);
    bytes.copy(span.data(), arrived, at);
    lines.commit(arrived);
    at += arrived;
  }
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(lines.dropped() == want_dropped);

  for (const auto& line : got) {
    if (auto parsed = json::read(line)) check_message(*parsed);
  }
  return 0;
}
