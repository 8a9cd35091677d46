// `acp check`, `acp ps`, `acp clean` and `acp catalog`, and the lookup of one
// configured agent that several `acp` commands share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "acp/types.hpp"
#include "result.hpp"

namespace deza_vezi::acp {

// The first configured agent with exactly this id, copied:
// "no ACP agent with id '{}' (see `deza-vezi acp list`)".
reda_vovu_zira::Result<reda_vovu_zira::acp::types::AcpAgentConfig> configured(std::string_view id);

// `acp check ID`: configured, then check_agent.
reda_vovu_zira::Status check(std::string_view id);
// Launches the agent in this process (switched on in this copy only), opens a
// session, reports, and stops every agent this process started.
reda_vovu_zira::Status check_agent(std::string_view id, reda_vovu_zira::acp::types::AcpAgentConfig agent);

// `body`, then the stop of every agent this process started, whatever
// `body` gave or threw ("{what} task failed: ..." for a throw).
boost::asio::awaitable<reda_vovu_zira::Status> then_stop_agents(boost::asio::awaitable<reda_vovu_zira::Status> body,
                                                               std::string what);
// Runs `task` to its end on a multi-threaded async runtime of its own.
reda_vovu_zira::Status on_own_runtime(boost::asio::awaitable<reda_vovu_zira::Status> task, std::string_view what);

// `acp ps`: the agent processes on this machine and who owns them.
reda_vovu_zira::Status ps();
// `acp clean`: stops the agents whose node is gone.
reda_vovu_zira::Status clean();
// `acp catalog`: the built-in catalog, what is configured here, pin notes and
// the cross-check against the ACP registry.
reda_vovu_zira::Status catalog();

}  // namespace deza_vezi::acp
