#include "ws/radi_mcp/handle.hpp"

#include <utility>

#include "ws/frame.hpp"
#include "ws/radi_mcp/resources.hpp"
#include "ws/radi_mcp/tools_call.hpp"
#include "ws/radi_mcp/tools_list.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

namespace {

Json success_response(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

}  // namespace

Json error_response(const Json& id, int code, std::string_view text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = text;
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(error);
  return r;
}

asio::awaitable<std::optional<Json>> handle(Ctx ctx, Json message) {
  if (!message.is_object()) co_return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) co_return std::nullopt;
  Json id = *id_it;

  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  std::optional<Json> params;
  if (auto p = message.find("params"); p != message.end()) params = std::move(*p);

  if (method == "initialize") co_return success_response(id, initialize(params));
  if (method == "tools/list") co_return success_response(id, co_await tools_list());
  if (method == "tools/call") co_return success_response(id, co_await tools_call(ctx, std::move(params)));
  if (method == "resources/list") co_return success_response(id, co_await resources_list());
  if (method == "resources/read") {
    auto read = co_await resources_read(std::move(params));
    if (!read.ok()) co_return error_response(id, kResourceError, read.error());
    co_return success_response(id, std::move(*read));
  }
  if (method == "ping") co_return success_response(id, Json::object());
  co_return error_response(id, kMethodNotFound, "Method not found: " + method);
}

std::string reply_text(const Json& response) {
  Json frame = Json::object();
  frame["action"] = "mcp";
  frame["payload"] = response;
  return ws::frame(frame);
}

std::string bounded_reply(std::string_view method, Json response, std::size_t max_bytes) {
  Json frame = Json::object();
  frame["action"] = "mcp";
  frame["payload"] = std::move(response);
  std::string text = ws::frame(frame);
  if (text.size() <= max_bytes) return text;
  Json& payload = frame["payload"];
  const Json id = payload.contains("id") ? payload["id"] : Json(nullptr);
  if (method == "tools/call")
    payload = success_response(id, error_result(kOversized));
  else
    payload = error_response(id, kResourceError, kOversized);
  return ws::frame(frame);
}

}  // namespace reda_vovu_zira::ws::radi_mcp
