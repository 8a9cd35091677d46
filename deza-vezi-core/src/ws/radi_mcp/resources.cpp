/*
 * Answers the MCP handshake and lists and reads the resources of the local MCP servers. Each
 * listing rebuilds the process-wide table that maps a resource uri to the server that listed it. A
 * read looks its uri up in that table, lists once more when the uri is missing, and then sends the
 * read to that server.
 */
#include "ws/radi_mcp/resources.hpp"

#include <utility>

#include "mcp/operations.hpp"
#include "secrets/resolution.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

// The table is allocated once and never deleted, so it stays usable even while static objects are
// being destroyed at exit.
ResourceRouting& RESOURCE_ROUTING() {
  static auto* table = new ResourceRouting;
  return *table;
}

// The client's protocolVersion is echoed when it is a string; otherwise kDefaultProtocolVersion is
// sent.
Json initialize(const std::optional<Json>& params) {
  Json version = std::string(kDefaultProtocolVersion);
  if (params && params->is_object())
    if (auto v = params->find("protocolVersion"); v != params->end() && v->is_string()) version = *v;
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  capabilities["resources"] = Json::object();
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  Json result = Json::object();
  result["protocolVersion"] = std::move(version);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  return result;
}

asio::awaitable<Json> resources_list() {
  std::vector<mcp::McpResourceInfo> listed = co_await mcp::list_resources();
  std::unordered_map<std::string, std::string> routes;
  Json entries = Json::array();
  for (auto& r : listed) {
    // When two servers list the same uri, the later one owns its routing, although both entries
    // still appear in the list.
    routes.insert_or_assign(r.uri, r.server);
    Json entry = Json::object();
    entry["uri"] = std::move(r.uri);
    entry["name"] = std::move(r.name);
    if (r.title) entry["title"] = std::move(*r.title);
    if (r.description) entry["description"] = std::move(*r.description);
    if (r.mime_type) entry["mimeType"] = std::move(*r.mime_type);
    entries.push_back(std::move(entry));
  }
  {
    auto& table = RESOURCE_ROUTING();
    // The lock is held only for the swap, so readers see either the whole old table or the whole
    // new one. The old map now in `routes` is freed after the lock is released.
    auto guard = co_await table.mu.lock();
    table.map.swap(routes);
  }
  Json result = Json::object();
  result["resources"] = std::move(entries);
  co_return result;
}

namespace {

// The server id is returned as a copy, so it stays valid once the lock is released.
asio::awaitable<std::optional<std::string>> resource_route_of(const std::string& uri) {
  auto& table = RESOURCE_ROUTING();
  auto guard = co_await table.mu.lock();
  auto it = table.map.find(uri);
  if (it == table.map.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace

asio::awaitable<Result<Json>> resources_read(std::optional<Json> params) {
  std::string uri;
  if (params && params->is_object())
    if (auto u = params->find("uri"); u != params->end() && u->is_string()) uri = u->get<std::string>();

  // A params without a string "uri" looks up the empty string.
  std::optional<std::string> server = co_await resource_route_of(uri);
  if (!server) {
    (void)co_await resources_list();
    server = co_await resource_route_of(uri);
    if (!server) co_return fail("unknown resource: {}", uri);
  }
  DV_CO_TRY(secrets::resolution::reject_references(Json(uri)));
  co_return co_await mcp::read_resource(std::move(*server), std::move(uri));
}

}  // namespace reda_vovu_zira::ws::radi_mcp
