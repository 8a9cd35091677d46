#include "ws/radi_mcp/tools_call.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "logs.hpp"
#include "mcp/operations.hpp"
#include "secrets/resolution.hpp"
#include "ws/radi_mcp/tools_list.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

namespace {

std::mutex& secret_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const SecretToolHandler>& secret_handler() {
  static auto* h = new std::shared_ptr<const SecretToolHandler>;
  return *h;
}
std::shared_ptr<const SecretToolHandler> secret_tools() {
  std::lock_guard lk(secret_mu());
  return secret_handler();
}

bool is_secret_tool(std::string_view name) {
  return name == "secrets_list" || name == "secret_http_request" || name == "secret_browser";
}

// With the routing table's lock held.
std::optional<std::string> route_in(const RoutingMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<std::string>> route_of(const std::string& name) {
  auto& table = ROUTING();
  auto guard = co_await table.mu.lock();
  co_return route_in(table.map, name);
}

// The same at once: false, and nothing looked up, while a listing replaces
// the table.
bool route_now(const std::string& name, std::optional<std::string>& server) {
  auto& table = ROUTING();
  std::optional<rt::MutexGuard> guard = table.mu.try_lock();
  if (!guard) return false;
  server = route_in(table.map, name);
  return true;
}

// A built-in tool's outcome as an answer and the error its record carries.
ToolCall finish_builtin(std::string name, std::chrono::steady_clock::time_point start, Result<Json> outcome) {
  if (!outcome.ok()) {
    std::string error = outcome.error();
    Json answer = error_result(error);
    return ToolCall{std::move(answer), std::move(name), start, std::move(error)};
  }
  Json result = std::move(*outcome);
  bool unsuccessful = false;
  if (result.is_object())
    if (auto f = result.find("isError"); f != result.end() && f->is_boolean() && f->get<bool>()) unsuccessful = true;
  std::optional<std::string> error;
  if (unsuccessful) error = std::string(kUnsuccessfulStatus);
  return ToolCall{std::move(result), std::move(name), start, std::move(error)};
}

ToolCall refused(std::string name, std::chrono::steady_clock::time_point start, std::string record_error,
                 std::string_view answer_text) {
  Json answer = error_result(answer_text);
  return ToolCall{std::move(answer), std::move(name), start, std::move(record_error)};
}

}  // namespace

void set_secret_tools(SecretToolHandler handler) {
  auto h = handler ? std::make_shared<const SecretToolHandler>(std::move(handler)) : nullptr;
  std::lock_guard lk(secret_mu());
  secret_handler() = std::move(h);
}

bool secret_tools_installed() { return secret_tools() != nullptr; }

Json error_result(std::string_view text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = true;
  return r;
}

void emit_tool_call(const Ctx& ctx, std::string_view tool, std::chrono::steady_clock::time_point start,
                    std::optional<std::string_view> error) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json::ObjectOf built(4);
  built.add("tool", std::string(tool))
      .add("durationMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms))
      .add("status", error ? "error" : "ok");
  if (error) built.add("error", std::string(*error));
  Json entry = built.take();
  logs::append(ctx.paths, "tool", entry);
  if (ctx.events) ctx.events->tool_call(std::move(entry));
}

Result<Json> screenshot_result() { return fail(std::string(kScreenshotRefused)); }

void record(const Ctx& ctx, const ToolCall& call) {
  emit_tool_call(ctx, call.name, call.start,
                 call.error ? std::optional<std::string_view>(*call.error) : std::nullopt);
}

namespace {

// The built-in tools. Kept apart from the local servers' way, so that each
// coroutine frame holds only what its own way needs: a frame over about 1 KiB
// misses the allocators' caches, and every call would pay for it.
asio::awaitable<ToolCall> answer_builtin(Ctx ctx, std::string name, Json arguments,
                                         std::chrono::steady_clock::time_point start) {
  if (name == "screenshot") co_return finish_builtin(std::move(name), start, screenshot_result());
  // The built-in names are reserved whether or not this node runs the
  // secret tools: a local tool of the same name is never called.
  auto handler = secret_tools();
  if (!handler) co_return refused(std::move(name), start, std::string(kSecretToolsAbsent), kSecretToolsAbsent);
  auto outcome = co_await (*handler)(ctx, name, std::move(arguments));
  co_return finish_builtin(std::move(name), start, std::move(outcome));
}

// A tool of a local server, found through the routing table.
asio::awaitable<ToolCall> answer_local(std::string name, Json arguments, std::chrono::steady_clock::time_point start) {
  std::optional<std::string> server;
  if (!route_now(name, server)) server = co_await route_of(name);
  if (!server) {
    (void)co_await tools_list();
    server = co_await route_of(name);
  }
  if (!server) {
    std::string text = "unknown tool: " + name;
    co_return refused(std::move(name), start, "unknown tool", text);
  }

  // Secret references never reach an ordinary local tool.
  if (auto rejected = secrets::resolution::reject_references(arguments); !rejected.ok()) {
    std::string error = rejected.error();
    co_return refused(std::move(name), start, error, error);
  }
  auto called = co_await mcp::call_tool(std::move(*server), name, std::move(arguments));
  if (!called.ok()) {
    std::string error = called.error();
    co_return refused(std::move(name), start, error, error);
  }
  mcp::ToolOutcome outcome = std::move(*called);
  std::optional<std::string> error;
  if (outcome.is_error) {
    std::string text = outcome.text();
    error = text.empty() ? std::string("error") : std::move(text);
  }
  Json result = json::ObjectOf(2).add("content", std::move(outcome.value)).add("isError", outcome.is_error).take();
  co_return ToolCall{std::move(result), std::move(name), start, std::move(error)};
}

}  // namespace

// Not a coroutine itself: it picks the way and hands back that way's
// coroutine, which keeps its own copies (a local call needs no copy of `ctx`).
asio::awaitable<ToolCall> answer_tools_call(const Ctx& ctx, std::optional<Json> params) {
  std::string name;
  Json arguments = Json::object();
  if (params && params->is_object()) {
    if (auto n = params->find("name"); n != params->end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params->find("arguments"); a != params->end()) arguments = std::move(*a);
  }
  const auto start = std::chrono::steady_clock::now();
  if (name == "screenshot" || is_secret_tool(name))
    return answer_builtin(ctx, std::move(name), std::move(arguments), start);
  return answer_local(std::move(name), std::move(arguments), start);
}

asio::awaitable<Json> tools_call(Ctx ctx, std::optional<Json> params) {
  ToolCall call = co_await answer_tools_call(ctx, std::move(params));
  record(ctx, call);
  co_return std::move(call.result);
}

}  // namespace reda_vovu_zira::ws::radi_mcp
