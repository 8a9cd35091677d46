// The built-in secret tools of the socket MCP server: "secrets_list" shows
// the secret references and what each may be used for, "secret_http_request"
// runs one protected HTTP request, "secret_browser" one protected browser
// request. None of their results ever holds a secret value.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

inline constexpr std::string_view kSecretsUsage =
    "Use secret://<alias>/<field> only with its configured executor, destination and operation. "
    "secret_http_request returns numeric HTTP status only.";
inline constexpr std::string_view kInvalidHttpRequest = "invalid authenticated HTTP request";
inline constexpr std::string_view kInvalidBrowserRequest = "invalid protected browser request";

// {"content":[{"type":"text","text":text}],"isError":is_error}
json::Json text_result(std::string text, bool is_error);

// The listing answer {"aliases":[…],"usage":…} as a text result.
boost::asio::awaitable<json::Json> secrets_list_result();
// One protected HTTP request; its outcome as a text result ("isError" when
// the status is not a success), or the request's error text.
boost::asio::awaitable<Result<json::Json>> http_result(Ctx ctx, json::Json arguments);
// One protected browser request, or its error text.
boost::asio::awaitable<Result<json::Json>> browser_result(Ctx ctx, json::Json arguments);

// Installs the three tools as the node's secret tool handler.
void install_secret_tools();

}  // namespace reda_vovu_zira::ws::radi_mcp
