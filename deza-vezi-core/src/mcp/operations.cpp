#include "mcp/operations.hpp"

#include "log.hpp"
#include "mcp/execution.hpp"
#include "mcp/limits.hpp"
#include "mcp/registry.hpp"
#include "rt/time.hpp"
#include "secrets/output_gate.hpp"

namespace reda_vovu_zira::mcp {

namespace {

using json::Json;
namespace output_gate = secrets::output_gate;

auto operations_log() { return log::get("reda_vovu_zira::mcp"); }

std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One listing request on every ordinary server in turn: `read` turns an answer
// into items (an error text when the answer is not the expected shape).
template <typename Item, typename Read, typename OnError>
asio::awaitable<Result<std::vector<Item>>> walk(const char* method, const char* timed_out, Read read, OnError on_error) {
  std::vector<Item> out;
  auto servers = co_await ordinary_servers();
  const auto bound = limits().listing;
  for (OrdinaryServer& s : servers) {
    auto request = s.peer.request(method, Json::object());
    auto answer = co_await rt::with_timeout(std::move(request), bound);
    if (!answer) {
      co_await execution::stop_instance(s.id, s.generation);
      operations_log()->warn("{}", timed_out);
      continue;
    }
    if (answer->ok()) {
      Status st = read(s.id, **answer, out);
      if (st.ok()) continue;
      on_error(s.name, st.error());
    } else {
      on_error(s.name, answer->error());
    }
  }
  co_return out;
}

Status read_tools(const std::string& id, const Json& result, std::vector<McpToolInfo>& out) {
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) return fail("invalid tools/list result");
  std::vector<McpToolInfo> page;
  for (const Json& t : *tools) {
    std::optional<std::string> name = t.is_object() ? text_member(t, "name") : std::nullopt;
    if (!name) return fail("invalid tools/list result");
    McpToolInfo info{id, std::move(*name), text_member(t, "description").value_or(""), Json::object()};
    if (auto schema = t.find("inputSchema"); schema != t.end() && schema->is_object()) info.input_schema = *schema;
    page.push_back(std::move(info));
  }
  for (auto& p : page) out.push_back(std::move(p));
  return {};
}

Status read_resources(const std::string& id, const Json& result, std::vector<McpResourceInfo>& out) {
  auto list = result.is_object() ? result.find("resources") : result.end();
  if (!result.is_object() || list == result.end() || !list->is_array()) return fail("invalid resources/list result");
  std::vector<McpResourceInfo> page;
  for (const Json& r : *list) {
    std::optional<std::string> uri = r.is_object() ? text_member(r, "uri") : std::nullopt;
    std::optional<std::string> name = r.is_object() ? text_member(r, "name") : std::nullopt;
    if (!uri || !name) return fail("invalid resources/list result");
    page.push_back(McpResourceInfo{id, std::move(*uri), std::move(*name), text_member(r, "title"),
                                   text_member(r, "description"), text_member(r, "mimeType")});
  }
  for (auto& p : page) out.push_back(std::move(p));
  return {};
}

}  // namespace

std::string ToolOutcome::text() const {
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const Json& item : value) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
    if (!first) out.push_back('\n');
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

asio::awaitable<std::vector<OrdinaryServer>> ordinary_servers() {
  std::vector<OrdinaryServer> out;
  auto lock = co_await clients().mu.lock();
  for (const auto& [id, r] : clients().map) {
    if (r.spec.protected_browser) continue;
    out.push_back(OrdinaryServer{id, r.name, r.peer, r.generation});
  }
  co_return out;
}

asio::awaitable<std::vector<McpToolInfo>> list_tools() {
  auto op = []() -> asio::awaitable<Result<std::vector<McpToolInfo>>> {
    auto on_error = [](const std::string& name, const std::string& e) {
      operations_log()->warn("mcp: list_tools '{}' failed: {}", name, e);
    };
    co_return co_await walk<McpToolInfo>("tools/list", "mcp: list_tools timed out", read_tools, on_error);
  };
  auto running = output_gate::run(op);
  auto listed = co_await std::move(running);
  if (!listed.ok()) {
    operations_log()->warn("mcp: list_tools refused: {}", listed.error());
    co_return std::vector<McpToolInfo>{};
  }
  co_return std::move(*listed);
}

asio::awaitable<std::vector<McpResourceInfo>> list_resources() {
  auto op = []() -> asio::awaitable<Result<std::vector<McpResourceInfo>>> {
    auto on_error = [](const std::string& name, const std::string& e) {
      operations_log()->debug("mcp: list_resources '{}': {}", name, e);
    };
    co_return co_await walk<McpResourceInfo>("resources/list", "mcp: list_resources timed out", read_resources, on_error);
  };
  auto running = output_gate::run(op);
  auto listed = co_await std::move(running);
  if (!listed.ok()) {
    operations_log()->warn("mcp: list_resources refused: {}", listed.error());
    co_return std::vector<McpResourceInfo>{};
  }
  co_return std::move(*listed);
}

asio::awaitable<Result<ToolOutcome>> call_tool(std::string server, std::string tool, Json arguments) {
  auto op = [server, tool, arguments]() -> asio::awaitable<Result<ToolOutcome>> {
    DV_CO_TRY_ASSIGN(execution::OrdinaryPeer target, co_await execution::ordinary_peer(server));
    Json params = Json::object();
    params["name"] = tool;
    if (arguments.is_object()) params["arguments"] = arguments;
    auto call = execution::bounded_call(server, std::move(target), fmt::format("call '{}'", tool), "tools/call", std::move(params));
    DV_CO_TRY_ASSIGN(Json result, co_await std::move(call));
    auto content = result.is_object() ? result.find("content") : result.end();
    if (!result.is_object() || content == result.end() || !content->is_array()) co_return fail("invalid MCP tool result");
    ToolOutcome outcome{*content, false};
    // The flag is a boolean or absent (null counts as absent); anything else
    // ("yes", 1) is a malformed result, never a success.
    if (auto flag = result.find("isError"); flag != result.end() && !flag->is_null()) {
      if (!flag->is_boolean()) co_return fail("invalid MCP tool result");
      outcome.is_error = flag->get<bool>();
    }
    co_return outcome;
  };
  auto running = output_gate::run(op);
  co_return co_await std::move(running);
}

asio::awaitable<Result<Json>> read_resource(std::string server, std::string uri) {
  auto op = [server, uri]() -> asio::awaitable<Result<Json>> {
    DV_CO_TRY_ASSIGN(execution::OrdinaryPeer target, co_await execution::ordinary_peer(server));
    Json params = Json::object();
    params["uri"] = uri;
    auto read = execution::bounded_call(server, std::move(target), fmt::format("read '{}'", uri), "resources/read", std::move(params));
    DV_CO_TRY_ASSIGN(Json result, co_await std::move(read));
    if (!result.is_object() || !result.contains("contents") || !result["contents"].is_array())
      co_return fail("invalid MCP resource result");
    co_return result;
  };
  auto running = output_gate::run(op);
  co_return co_await std::move(running);
}

}  // namespace reda_vovu_zira::mcp
