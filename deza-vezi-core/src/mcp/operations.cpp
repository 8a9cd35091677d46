/*
 * Runs the four operations on ordinary servers, each wrapped in output_gate::run. The listings
 * take a snapshot of the ordinary servers and query them one after another through walk. A call or
 * a read finds one server, waiting only when the registry is held, and sends its request through
 * execution::bounded_call. A request that times out stops that server's generation.
 */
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

// One listing request on every ordinary server in turn: `read` turns an answer
// into items (an error text when the answer is not the expected shape).
template <typename Item, typename Read, typename OnError>
asio::awaitable<Result<std::vector<Item>>> walk(const char* method, const char* timed_out, Read read, OnError on_error) {
  std::vector<Item> out;
  // The snapshot is returned once the registry lock is released, so each request below runs
  // without the lock.
  auto servers = co_await ordinary_servers();
  // Read once, so every server in one listing gets the same bound.
  const auto bound = limits().listing;
  for (OrdinaryServer& s : servers) {
    auto request = s.peer.request(method, Json::object());
    auto answer = co_await rt::with_timeout(std::move(request), bound);
    // An empty answer is a timeout: the instance is stopped, and this waits without a deadline
    // until the stop is confirmed, before the next server is asked.
    if (!answer) {
      co_await execution::stop_instance(s.id, s.generation);
      operations_log()->warn("{}", timed_out);
      continue;
    }
    if (answer->ok()) {
      // read appends the server's items to out; a rejected answer or a failed request goes to
      // on_error, and the walk goes on to the next server.
      Status st = read(s.id, **answer, out);
      if (st.ok()) continue;
      on_error(s.name, st.error());
    } else {
      on_error(s.name, answer->error());
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<OrdinaryServer>> ordinary_servers() {
  std::vector<OrdinaryServer> out;
  auto lock = co_await clients().mu.lock();
  for (const auto& [id, r] : clients().map) {
    // Protected browser drivers are skipped here, so the listings never reach them.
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
  // walk itself never returns an error, so only a refusal by the gate lands here; it logs a
  // warning and lists nothing.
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
  // The arguments move on into the request and the result's content back
  // out into the outcome: a call copies neither.
  auto op = [server = std::move(server), tool = std::move(tool),
             arguments = std::move(arguments)]() mutable -> asio::awaitable<Result<ToolOutcome>> {
    // ordinary_peer_now answers without waiting unless the registry is held, and only then does
    // the call wait with ordinary_peer.
    std::optional<Result<execution::OrdinaryPeer>> found = execution::ordinary_peer_now(server);
    if (!found) found.emplace(co_await execution::ordinary_peer(server));
    DV_CO_TRY_ASSIGN(execution::OrdinaryPeer target, std::move(*found));
    json::ObjectOf built(2);
    built.add("name", tool);
    // Arguments that are not an object, such as null or an array, are left out, so the request
    // carries only "name".
    if (arguments.is_object()) built.add("arguments", std::move(arguments));
    // The error label is "call '<tool>'"; with the default limits, a timeout reads "call 'search':
    // timed out after 50s" for a tool named search.
    auto call = execution::bounded_call(server, std::move(target), "call", tool, "tools/call", built.take());
    DV_CO_TRY_ASSIGN(Json result, co_await std::move(call));
    co_return tool_outcome(std::move(result));
  };
  auto running = output_gate::run(op);
  co_return co_await std::move(running);
}

asio::awaitable<Result<Json>> read_resource(std::string server, std::string uri) {
  auto op = [server, uri]() -> asio::awaitable<Result<Json>> {
    std::optional<Result<execution::OrdinaryPeer>> found = execution::ordinary_peer_now(server);
    if (!found) found.emplace(co_await execution::ordinary_peer(server));
    DV_CO_TRY_ASSIGN(execution::OrdinaryPeer target, std::move(*found));
    Json params = Json::object();
    params["uri"] = uri;
    auto read = execution::bounded_call(server, std::move(target), "read", uri, "resources/read", std::move(params));
    DV_CO_TRY_ASSIGN(Json result, co_await std::move(read));
    // A result that fails check_resource returns that error instead of the result.
    DV_CO_TRY(check_resource(result));
    co_return result;
  };
  auto running = output_gate::run(op);
  co_return co_await std::move(running);
}

}  // namespace reda_vovu_zira::mcp
