// The record of one local MCP server as `config.toml` describes it (an entry of
// `mcp_servers`), and its reader. The registry runs the enabled entries; the
// tool listing applies `tools` and `tags`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcp/protected_browser.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::mcp {

using protected_browser::ProtectedBrowserConfig;

struct McpServerConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // values as written ("keyring://..." stays a reference)
  bool enabled = false;
  // Present: the entry runs the built-in protected browser driver.
  std::optional<ProtectedBrowserConfig> protected_browser;
  // Allow-list of tool names: absent offers every tool, empty offers none.
  std::optional<std::vector<std::string>> tools;
  // Labels for every offered tool; absent and empty mean the same.
  std::optional<std::vector<std::string>> tags;

  bool operator==(const McpServerConfig&) const = default;
};

// One entry from a TOML table (of an array of tables, or inline). Keys are
// read in file order; unknown keys are skipped; `id`, `name`, `command` and
// `enabled` are required ("missing field `{}`", first missing in declaration order).
Result<McpServerConfig> read_server(const toml::Value& value, const Report& report = {});
// The value of `mcp_servers`: every entry in file order, or the first error.
Result<std::vector<McpServerConfig>> read_servers(const toml::Value& value, const Report& report = {});

}  // namespace reda_vovu_zira::mcp
