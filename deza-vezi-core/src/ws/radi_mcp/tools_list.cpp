/*
 * Builds the node's answer to a tool listing and, as a side effect, the table that later tool
 * calls route by. tools_list gathers the local servers' tools, copies the curation map under its
 * lock, and asks for the secret catalog only when a secret handler is installed. It then hands all
 * of this to advertise, which is pure and builds both the entries and the routing map in one pass.
 * Last, it swaps the new map into ROUTING. answer_local in tools_call reads that table, and on a
 * miss it runs tools_list again before giving up.
 */
#include "ws/radi_mcp/tools_list.hpp"

#include <algorithm>

#include "secrets/catalog.hpp"
#include "ws/radi_mcp/tools_call.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

using json::Json;

// Heap-allocated and never freed, so the table is never destroyed at exit; function-local static
// initialization makes the first call's creation thread-safe.
ToolRouting& ROUTING() {
  static auto* table = new ToolRouting;
  return *table;
}

namespace {

// One tool descriptor in the listing's shape: name, description and inputSchema, with the schema
// moved in.
Json entry(std::string_view name, std::string_view description, Json schema) {
  Json e = Json::object();
  e["name"] = name;
  e["description"] = description;
  e["inputSchema"] = std::move(schema);
  return e;
}

// The base of every JSON Schema node below; callers add keys to it in place through operator[].
Json typed(std::string_view type) {
  Json t = Json::object();
  t["type"] = type;
  return t;
}

}  // namespace

Json secret_tool_entries() {
  Json list_schema = typed("object");
  list_schema["properties"] = Json::object();

  Json http = typed("object");
  // Arguments outside the listed properties are invalid under this schema.
  http["additionalProperties"] = false;
  http["required"] = Json::array({"reference", "url"});
  Json hp = Json::object();
  hp["reference"] = typed("string");
  hp["url"] = typed("string");
  hp["method"] = typed("string");
  hp["method"]["default"] = "GET";
  hp["headers"] = typed("object");
  hp["headers"]["additionalProperties"] = typed("string");
  hp["body"] = typed("string");
  hp["body"]["description"] = "Optional UTF-8 request body, up to 64 KiB";
  http["properties"] = std::move(hp);

  Json browser = typed("object");
  browser["additionalProperties"] = false;
  browser["required"] = Json::array({"reference"});
  Json bp = Json::object();
  bp["reference"] = typed("string");
  bp["operation"] = typed("string");
  bp["operation"]["enum"] = Json::array({"login", "action", "status", "close"});
  bp["operation"]["default"] = "login";
  bp["action"] = typed("string");
  browser["properties"] = std::move(bp);

  // The order of the push_back calls is the order in which the three secret tools are listed.
  Json out = Json::array();
  out.push_back(entry("secrets_list",
                      "List locally configured secret references and their explicit usage grants, never values. An alias "
                      "without a grant cannot be used.",
                      std::move(list_schema)));
  out.push_back(entry("secret_http_request",
                      "Execute an HTTPS operation using a locally granted secret reference. Radi injects authentication. "
                      "Only numeric HTTP status and success are returned; service body and headers are discarded. No "
                      "redirects. Use secrets_list for allowed origins, methods and exact paths.",
                      std::move(http)));
  out.push_back(entry("secret_browser",
                      "Use a locally configured protected browser form by secret reference. Operations: login, action "
                      "(local action name), status, close. Only generated status is returned. No screenshots, page data, "
                      "scripts or arbitrary navigation. Other tools are blocked until close; sessions expire after five "
                      "idle minutes. Submission status does not prove authentication.",
                      std::move(browser)));
  return out;
}

std::pair<Json, RoutingMap> advertise(std::vector<mcp::McpToolInfo> tools,
                                      const std::unordered_map<std::string, mcp::Curation>& curation,
                                      bool secrets_present) {
  Json entries = Json::array();
  RoutingMap routes;
  for (auto& tool : tools) {
    auto cur = curation.find(tool.server);
    const mcp::Curation* c = cur == curation.end() ? nullptr : &cur->second;
    // A server whose curation carries a tools list keeps only the names in it; a server with no
    // curation entry, or with no list, keeps every tool. For example, list ["a"] against offered
    // "a" and "b" keeps only "a", and "b" gets neither an entry nor a route.
    if (c && c->tools && std::find(c->tools->begin(), c->tools->end(), tool.name) == c->tools->end()) continue;
    // When two servers offer the same name, both entries are listed, but the route keeps the later
    // server.
    routes.insert_or_assign(tool.name, tool.server);
    Json e = entry(tool.name, tool.description, std::move(tool.input_schema));
    // Tags are attached only when the curation has some, so untagged tools carry no "tags" key.
    if (c && !c->tags.empty()) e["tags"] = c->tags;
    entries.push_back(std::move(e));
  }
  // Secret tools get entries but no routes: tools_call sends their names to the built-in handler
  // without consulting the table.
  if (secrets_present)
    for (auto& e : secret_tool_entries()) entries.push_back(std::move(e));
  return {std::move(entries), std::move(routes)};
}

asio::awaitable<Json> tools_list() {
  std::vector<mcp::McpToolInfo> local = co_await mcp::list_tools();
  std::unordered_map<std::string, mcp::Curation> curation;
  {
    auto& cell = mcp::curation_cell();
    // The map is copied so that advertise runs without holding the curation lock.
    auto guard = co_await cell.mu.lock();
    curation = cell.map;
  }
  // The secret tools are offered only once this build can run them.
  bool secrets_present = false;
  // The catalog is read only when a handler exists, so an empty catalog or a missing handler both
  // leave the secret tools unlisted.
  if (secret_tools_installed()) secrets_present = !(co_await secrets::listing()).empty();

  auto [entries, routes] = advertise(std::move(local), curation, secrets_present);
  {
    auto& table = ROUTING();
    auto guard = co_await table.mu.lock();
    // swap puts the new map in without copying and keeps the lock short; the old map ends up in
    // `routes` and is freed after the lock is released.
    table.map.swap(routes);
  }
  Json result = Json::object();
  result["tools"] = std::move(entries);
  co_return result;
}

}  // namespace reda_vovu_zira::ws::radi_mcp
