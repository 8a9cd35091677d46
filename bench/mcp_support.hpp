// The everything MCP server as a local server entry, for the MCP benchmarks.
#pragma once
#include <string>

#include "mcp/config.hpp"
#include "testkit/testkit.hpp"

namespace bench_support {

inline reda_vovu_zira::mcp::McpServerConfig everything(const std::string& id) {
  reda_vovu_zira::mcp::McpServerConfig e;
  e.id = id;
  e.name = id;
  e.command = "node";
  e.args = {(testkit::source_dir() / "testing/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                .string()};
  e.enabled = true;
  return e;
}

}  // namespace bench_support
