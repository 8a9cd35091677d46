// The operations the socket MCP server runs on the local servers: list their
// tools and resources, call a tool, read a resource. Each runs under the output
// gate as a task of its own; protected browser drivers are never reached here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "mcp/client.hpp"
#include "mcp/generation.hpp"
#include "mcp/results.hpp"
#include "result.hpp"

namespace reda_vovu_zira::mcp {

struct OrdinaryServer {
  std::string id;
  std::string name;
  Peer peer;
  std::shared_ptr<generation::Generation> generation;
};

// The running servers without protected-browser settings, in the registry's order.
asio::awaitable<std::vector<OrdinaryServer>> ordinary_servers();

// First page of tools/list of every ordinary server (Limits::listing each); a
// refusal or failure yields fewer or no tools, never an error.
asio::awaitable<std::vector<McpToolInfo>> list_tools();
// The same for resources/list.
asio::awaitable<std::vector<McpResourceInfo>> list_resources();
// tools/call with `arguments` when it is an object (none otherwise).
asio::awaitable<Result<ToolOutcome>> call_tool(std::string server, std::string tool, json::Json arguments);
// resources/read of `uri`: the whole read result.
asio::awaitable<Result<json::Json>> read_resource(std::string server, std::string uri);

}  // namespace reda_vovu_zira::mcp
