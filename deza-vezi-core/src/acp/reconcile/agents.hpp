// The status rows of every agent the process knows (running, failed, or
// both), one per id in byte order, and whether any agent serves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "acp/types.hpp"

namespace reda_vovu_zira::acp::reconcile {

boost::asio::awaitable<std::vector<types::AcpAgentStatus>> agents();

// Whether at least one running generation reports no failure.
boost::asio::awaitable<bool> any_running();

}  // namespace reda_vovu_zira::acp::reconcile
