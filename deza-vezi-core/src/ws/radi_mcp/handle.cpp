/*
 * Turns one JSON-RPC request into its response and into the text of the reply frame that carries
 * it. request_of pulls the id, method and params out of the message, respond picks the handler by
 * the method's exact name, handle returns the response as Json, and reply returns the frame text
 * with its size bounded by max_bytes. Frame texts are built by appending compact JSON after
 * kReplyHead and closing the outer object, not by building and serializing a wrapper Json.
 */
#include "ws/radi_mcp/handle.hpp"

#include <utility>

#include "json_fast.hpp"
#include "ws/radi_mcp/resources.hpp"
#include "ws/radi_mcp/tools_call.hpp"
#include "ws/radi_mcp/tools_list.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

namespace {

// The id is copied and the result moved in, giving the members jsonrpc, id and result.
Json success_response(const Json& id, Json result) {
  return json::ObjectOf(3).add("jsonrpc", "2.0").add("id", id).add("result", std::move(result)).take();
}

}  // namespace

// The id is echoed back exactly as the request gave it, so a string id comes back as a string and
// a numeric id as a number.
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

namespace {

// The request's id, method and parameters; none when it has no usable id.
struct Request {
  Json id;
  std::string method;
  std::optional<Json> params;
};

// A message that is not an object, or whose id is missing or null, gets no request and therefore
// no reply. A missing or non-string method stays empty, and respond then answers "Method not
// found: ". Params are moved out of `message`, which is why it is taken by non-const reference;
// the caller must not read its params afterwards.
std::optional<Request> request_of(Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) return std::nullopt;
  Request r{*id_it, {}, std::nullopt};
  if (auto m = message.find("method"); m != message.end() && m->is_string()) r.method = m->get<std::string>();
  if (auto p = message.find("params"); p != message.end()) r.params = std::move(*p);
  return r;
}

asio::awaitable<Json> respond(Ctx ctx, Request r) {
  // These references point into `r`, which lives in the coroutine frame, so they stay valid after
  // r.params is moved out below.
  const Json& id = r.id;
  const std::string& method = r.method;
  if (method == "initialize") co_return success_response(id, initialize(r.params));
  if (method == "tools/list") co_return success_response(id, co_await tools_list());
  if (method == "tools/call") co_return success_response(id, co_await tools_call(ctx, std::move(r.params)));
  if (method == "resources/list") co_return success_response(id, co_await resources_list());
  if (method == "resources/read") {
    auto read = co_await resources_read(std::move(r.params));
    // A failed read becomes a JSON-RPC error with code kResourceError, carrying the read's own
    // error text.
    if (!read.ok()) co_return error_response(id, kResourceError, read.error());
    co_return success_response(id, std::move(*read));
  }
  if (method == "ping") co_return success_response(id, Json::object());
  // For example, a method "tools/lst" gets code -32601 and the message "Method not found:
  // tools/lst".
  co_return error_response(id, kMethodNotFound, "Method not found: " + method);
}

}  // namespace

asio::awaitable<std::optional<Json>> handle(Ctx ctx, Json message) {
  std::optional<Request> r = request_of(message);
  if (!r) co_return std::nullopt;
  co_return co_await respond(std::move(ctx), std::move(*r));
}

asio::awaitable<std::optional<std::string>> reply(Ctx ctx, Json message, std::size_t max_bytes) {
  std::optional<Request> r = request_of(message);
  if (!r) co_return std::nullopt;
  if (r->method != "tools/call") {
    // The name is copied because `*r` is moved into respond, and bounded_reply still needs the
    // name afterwards.
    std::string method = r->method;
    Json response = co_await respond(std::move(ctx), std::move(*r));
    co_return bounded_reply(method, std::move(response), max_bytes);
  }
  // A tool result too large for one frame is replaced before the call is
  // recorded, so the record says what the service got.
  ToolCall call = co_await answer_tools_call(ctx, std::move(r->params));
  std::string text = success_reply_text(r->id, call.result);
  // For example, with max_bytes 1000 and a 1500-byte text, the frame is rebuilt around
  // kOversized's error result, and the call records that error.
  if (text.size() > max_bytes) {
    call.error = std::string(kOversized);
    text = success_reply_text(r->id, error_result(kOversized));
  }
  // The result body is dropped before recording, so record receives the call without its payload.
  call.result = nullptr;
  record(ctx, call);
  co_return text;
}

namespace {

// Every reply frame is {"action":"mcp","payload":response}, written around
// the response's own compact text.
constexpr std::string_view kReplyHead = R"({"action":"mcp","payload":)";

std::string frame_of(const Json& response) {
  std::string text(kReplyHead);
  json::fast::append(text, response);
  text += '}';
  return text;
}

}  // namespace

std::string reply_text(Json response) { return frame_of(response); }

std::string success_reply_text(const Json& id, const Json& result) {
  std::string text(kReplyHead);
  text += R"({"jsonrpc":"2.0","id":)";
  json::fast::append(text, id);
  text += R"(,"result":)";
  json::fast::append(text, result);
  text += "}}";
  return text;
}

// The id is read back from the built response, or null when it has none. The fallback replaces the
// whole payload, so its text is short whatever the original size.
std::string bounded_reply(std::string_view method, Json response, std::size_t max_bytes) {
  std::string text = frame_of(response);
  if (text.size() <= max_bytes) return text;
  const auto at = response.find("id");
  const Json id = at != response.end() ? *at : Json(nullptr);
  // A tools/call keeps a success envelope with an error result; every other method gets a JSON-RPC
  // error.
  if (method == "tools/call") return success_reply_text(id, error_result(kOversized));
  return frame_of(error_response(id, kResourceError, kOversized));
}

}  // namespace reda_vovu_zira::ws::radi_mcp
