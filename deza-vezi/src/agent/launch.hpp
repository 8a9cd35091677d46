// Brings one configured ACP agent up inside a command's own process, through
// the node's own reconciliation, and reports how long that took.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "acp/types.hpp"
#include "host/paths.hpp"
#include "result.hpp"

namespace deza_vezi::acp {

// Starts `agent` (only when its `enabled` flag is set) and prints
// "✓ launched in N.Ns[ — info]" and the runtime note line; gives the agent's
// display name, or its recorded failure ("it did not start" when none).
// The agent stays up until reconcile::shutdown_all.
boost::asio::awaitable<reda_vovu_zira::Result<std::string>> launch(reda_vovu_zira::acp::types::AcpAgentConfig agent,
                                                                   std::string_view id,
                                                                   const reda_vovu_zira::host::Paths& paths);

}  // namespace deza_vezi::acp
