// The presence client: the long-lived task that keeps one link generation
// connected to the service. It connects with the node's token, reconnects
// after a back-off (1 s doubling to 30 s), keeps the connection alive with
// {"action":"ping"} every 15 s and cycles the socket after 25 s without an
// incoming frame, writes the connection's outbox to the socket, hands every
// incoming text frame to the router, and reports the link's status to the
// host. It ends when its generation is replaced or closed, or for good when
// the service refuses the token (HTTP 401/403).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "rt/cancel.hpp"
#include "ws/client/outcome.hpp"
#include "ws/client/secret.hpp"
#include "ws/ctx.hpp"

namespace reda_vovu_zira::ws::client {

// The link task of generation `generation`; `stop` is that generation's stop
// signal. Run it as a task of its own (ws::connect does); it keeps the
// client options that were current when it started.
boost::asio::awaitable<void> run(Ctx ctx, std::string url, Secret token, rt::CancelToken stop,
                                 std::uint64_t generation);

}  // namespace reda_vovu_zira::ws::client
