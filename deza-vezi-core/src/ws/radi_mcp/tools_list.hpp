// The node's tool offer ("tools/list"): the local servers' tools, filtered and
// tagged by each server's curation, then the built-in secret tools when the
// secret catalog is not empty. Every listing replaces the process-wide tool
// routing table that tool calls use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json.hpp"
#include "mcp/operations.hpp"
#include "mcp/registry.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::ws::radi_mcp {

namespace asio = boost::asio;

// Tool name (byte-exact) to the id of the server that receives its calls.
using RoutingMap = std::unordered_map<std::string, std::string>;
struct ToolRouting {
  rt::Mutex mu;
  RoutingMap map;
};
// The process-wide table, created empty on first use; replaced whole by listings.
ToolRouting& ROUTING();

// The built-in tools listed while the secret catalog holds an alias, in order.
json::Json secret_tool_entries();

// The entries of the kept local tools (then the secret tools when
// `secrets_present`) and the routing map of the kept local tools. Pure.
std::pair<json::Json, RoutingMap> advertise(std::vector<mcp::McpToolInfo> tools,
                                            const std::unordered_map<std::string, mcp::Curation>& curation,
                                            bool secrets_present);

// {"tools":[…]}; never fails. Replaces ROUTING.
asio::awaitable<json::Json> tools_list();

}  // namespace reda_vovu_zira::ws::radi_mcp
