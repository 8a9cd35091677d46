// One supervision pass: dead generations handed to the crash bookkeeping,
// pending retirements finished, due restarts started. Only tries the
// reconcile lock and does nothing while it is held.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace reda_vovu_zira::acp::supervision {

boost::asio::awaitable<void> supervise_agents();

}  // namespace reda_vovu_zira::acp::supervision
