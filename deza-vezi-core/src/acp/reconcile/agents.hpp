// The status rows of every agent the process knows (running, failed, or
// both), one per id in byte order, and whether any agent serves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "acp/types.hpp"

namespace reda_vovu_zira::acp::reconcile {

// The row text of an agent whose launch is still to come or in progress.
inline constexpr std::string_view kStarting = "starting";

// Every agent the process knows, and every agent a pass has yet to handle:
// one it will launch reads "starting" while nothing runs under its id, one
// whose entry it refuses reads the refusal.
boost::asio::awaitable<std::vector<types::AcpAgentStatus>> agents();

// Whether at least one running generation reports no failure.
boost::asio::awaitable<bool> any_running();

// Whether a pass has yet to launch at least one agent.
[[nodiscard]] bool any_starting();

}  // namespace reda_vovu_zira::acp::reconcile
