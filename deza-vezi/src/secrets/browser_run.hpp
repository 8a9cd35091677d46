// `secrets browser`: one protected browser login, and optionally one named
// action, run inside the command's own process with the configured aliases
// and protected-browser servers, leaving nothing running afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/paths.hpp"
#include "json.hpp"
#include "mcp/config.hpp"
#include "result.hpp"
#include "secrets/alias.hpp"

namespace deza_vezi::secrets::browser {

// Installs the aliases as this process's catalog, brings up the servers,
// logs in with the reference and, when that succeeded and an action is
// named, performs it. Once a server start was attempted, the session is
// closed and every server stopped before the result (the action's when it
// ran, else the login's) or the first failure is returned.
boost::asio::awaitable<reda_vovu_zira::Result<reda_vovu_zira::json::Json>> run(
    std::vector<reda_vovu_zira::secrets::SecretAlias> aliases,
    std::vector<reda_vovu_zira::mcp::McpServerConfig> servers, std::string reference, std::optional<std::string> action,
    reda_vovu_zira::host::Paths paths);

}  // namespace deza_vezi::secrets::browser
