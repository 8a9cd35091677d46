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

// {"content":[{"type":"text","text":text}],"isError":true}
json::Json error_result(std::string_view text);

// Writes the "tool" record of one finished call, then raises the host notice.
void emit_tool_call(const Ctx& ctx, std::string_view tool, std::chrono::steady_clock::time_point start,
                    std::optional<std::string_view> error);

// The refusal of the never-listed "screenshot" tool.
Result<json::Json> screenshot_result();

// The tool result of one call; never fails.
asio::awaitable<json::Json> tools_call(Ctx ctx, std::optional<json::Json> params);

// The handler of the built-in secret tools ("secrets_list",
// "secret_http_request", "secret_browser"): a tool result or an error text.
// Until one is installed these tools are neither listed nor reserved.
using SecretToolHandler = std::function<asio::awaitable<Result<json::Json>>(Ctx ctx, std::string name, json::Json arguments)>;
void set_secret_tools(SecretToolHandler handler);
bool secret_tools_installed();

}  // namespace reda_vovu_zira::ws::radi_mcp
