// The `mcp_servers` tables of config.toml: the local MCP server programs the
// node starts. Adds, removes and switches entries (found by their string `id`)
// keeping the rest of the file as it was, and lists them as the node reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/protected_browser.hpp"
#include "result.hpp"

namespace deza_vezi::edit::mcp {

using reda_vovu_zira::Status;

// Appends a [[mcp_servers]] table with `id`, `name`, `command`, `args`, `env`
// (only when `env` is not empty) and `enabled`. Prints nothing.
Status mcp_add(std::string_view id, std::string_view name, std::string_view command,
               const std::vector<std::string>& args, const std::vector<std::string>& env, bool enabled);
// Removes the entry. Prints nothing.
Status mcp_remove(std::string_view id);
// Sets the entry's `enabled`. Prints nothing.
Status mcp_set_enabled(std::string_view id, bool enabled);
// Sets the entry's `protected_browser` settings (an inline table of the three
// keys), replacing earlier ones. The settings are checked before the file is
// opened. Prints nothing.
Status mcp_protected_browser(std::string_view id,
                             const reda_vovu_zira::mcp::protected_browser::ProtectedBrowserConfig& settings);
// Prints one line per configured server, or a hint when there is none.
Status mcp_list();

}  // namespace deza_vezi::edit::mcp
