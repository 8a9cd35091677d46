// "tools/call": routes one call to a built-in tool or, through the tool
// routing table, to the local server that offers it; every failure becomes an
// error result, and every call that runs to its end leaves one "tool" record
// in logs.jsonl and the host's tool_call notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

namespace asio = boost::asio;

inline constexpr std::string_view kScreenshotRefused = "the screenshot tool is not enabled on this machine";
inline constexpr std::string_view kUnsuccessfulStatus = "operation returned an unsuccessful status";
// The answer to a built-in secret tool's name while this node runs no secret tools.
inline constexpr std::string_view kSecretToolsAbsent = "secret tools are not available on this node";

// {"content":[{"type":"text","text":text}],"isError":true}
json::Json error_result(std::string_view text);

// Writes the "tool" record of one finished call, then raises the host notice.
void emit_tool_call(const Ctx& ctx, std::string_view tool, std::chrono::steady_clock::time_point start,
                    std::optional<std::string_view> error);

// The refusal of the never-listed "screenshot" tool.
Result<json::Json> screenshot_result();

// The answer to one call that ran to its end, with what its record says.
struct ToolCall {
  json::Json result;                  // the tool result the service gets
  std::string name;                   // the tool name as called
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> error;   // the record's error; none: "ok"
};

// The tool result of one call without its record yet: the caller may still
// replace the result (a reply over the frame limit) before recording it.
asio::awaitable<ToolCall> answer_tools_call(const Ctx& ctx, std::optional<json::Json> params);
// Writes the "tool" record of a finished call and raises the host notice.
void record(const Ctx& ctx, const ToolCall& call);

// answer_tools_call, recorded at once; the tool result. Never fails.
asio::awaitable<json::Json> tools_call(Ctx ctx, std::optional<json::Json> params);

// The handler of the built-in secret tools ("secrets_list",
// "secret_http_request", "secret_browser"): a tool result or an error text.
// Until one is installed these tools are not listed, but their names stay
// reserved: a call of one is refused, never routed to a local server.
using SecretToolHandler = std::function<asio::awaitable<Result<json::Json>>(Ctx ctx, std::string name, json::Json arguments)>;
void set_secret_tools(SecretToolHandler handler);
bool secret_tools_installed();

}  // namespace reda_vovu_zira::ws::radi_mcp
