/*
 * Builds the results of the three secret tools as MCP text results and installs one handler that
 * dispatches to them by tool name. Each builder either returns a content array with one text item
 * or passes an error text back to the caller. The HTTP and browser tools decode their arguments
 * first and run the request through the audited executors with the context's paths.
 */
#include "ws/radi_mcp/secret_tools.hpp"

#include <utility>

#include "secrets/audit.hpp"
#include "secrets/browser.hpp"
#include "secrets/catalog.hpp"
#include "secrets/http.hpp"
#include "ws/radi_mcp/tools_call.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

// The text becomes the only content item; isError tells the client whether the tool failed.
Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = is_error;
  return r;
}

asio::awaitable<Json> secrets_list_result() {
  auto entries = co_await secrets::listing();
  Json answer = Json::object();
  answer["aliases"] = secrets::to_json(entries);
  answer["usage"] = kSecretsUsage;
  // The answer object is serialized compactly and sent as the text of the result, not as
  // structured JSON.
  co_return text_result(json::compact(answer), false);
}

asio::awaitable<Result<Json>> http_result(Ctx ctx, Json arguments) {
  auto decoded = secrets::http::from_json(arguments);
  // A decoding failure always returns the fixed kInvalidHttpRequest text, not the decoder's own
  // error.
  if (!decoded.ok()) co_return fail(std::string(kInvalidHttpRequest));
  auto running = secrets::audit::execute_http_audited(ctx.paths, std::move(decoded).value());
  auto outcome = co_await std::move(running);
  if (!outcome.ok()) co_return std::move(outcome).take_error();
  // The outcome is reported in the result, with isError set only when its success flag is false.
  co_return text_result(json::compact(secrets::http::to_json(*outcome)), !outcome->success);
}

asio::awaitable<Result<Json>> browser_result(Ctx ctx, Json arguments) {
  auto decoded = secrets::browser::from_json(arguments);
  // As with HTTP, a decoding failure returns only the fixed kInvalidBrowserRequest text.
  if (!decoded.ok()) co_return fail(std::string(kInvalidBrowserRequest));
  auto running = secrets::audit::execute_browser_audited(ctx.paths, std::move(decoded).value());
  auto outcome = co_await std::move(running);
  if (!outcome.ok()) co_return std::move(outcome).take_error();
  co_return text_result(json::compact(*outcome), false);
}

void install_secret_tools() {
  // Only "secrets_list" and "secret_http_request" are matched by name; every other name, including
  // "secret_browser", goes to browser_result.
  set_secret_tools([](Ctx ctx, std::string name, Json arguments) -> asio::awaitable<Result<Json>> {
    if (name == "secrets_list") co_return co_await secrets_list_result();
    if (name == "secret_http_request") {
      auto answering = http_result(std::move(ctx), std::move(arguments));
      co_return co_await std::move(answering);
    }
    auto answering = browser_result(std::move(ctx), std::move(arguments));
    co_return co_await std::move(answering);
  });
}

}  // namespace reda_vovu_zira::ws::radi_mcp
