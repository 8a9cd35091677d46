// The "acp_profile" frame: the service lists, adds, renames, removes and
// checks the node's auth profiles and asks for their login commands; the host
// does the work on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::acp::profiles {

boost::asio::awaitable<void> handle(Ctx ctx, outbox::Sender sender, json::Json frame);

}  // namespace reda_vovu_zira::ws::acp::profiles
