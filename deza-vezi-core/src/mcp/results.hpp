// Decoding what an MCP server answers to the node's listings and calls:
// tools/list and resources/list pages, a tools/call result and a
// resources/read result. A malformed answer is an error, never a partial or
// guessed value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::mcp {

struct McpToolInfo {
  std::string server;
  std::string name;
  std::string description;   // empty when the server gave none
  json::Json input_schema;   // an object; empty when it was not one
};

struct McpResourceInfo {
  std::string server;
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

// The outcome of a tool call the server answered.
struct ToolOutcome {
  json::Json value;  // the result's `content` list
  bool is_error = false;

  // The "text" items' texts joined with line feeds; empty when there are none.
  std::string text() const;
};

// Appends the tools of one tools/list result of server `id`; none when the
// page is malformed ("invalid tools/list result").
Status read_tools(const std::string& id, const json::Json& result, std::vector<McpToolInfo>& out);
// The same for resources/list ("invalid resources/list result").
Status read_resources(const std::string& id, const json::Json& result, std::vector<McpResourceInfo>& out);
// A tools/call result: its `content` list and its `isError` flag (a boolean,
// null or absent); else "invalid MCP tool result".
Result<ToolOutcome> tool_outcome(const json::Json& result);
// The same, taking the content list out of `result` instead of copying it.
Result<ToolOutcome> tool_outcome(json::Json&& result);
// A resources/read result: an object with a `contents` list; else
// "invalid MCP resource result".
Status check_resource(const json::Json& result);

}  // namespace reda_vovu_zira::mcp
