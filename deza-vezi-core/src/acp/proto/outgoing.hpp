// The outgoing side of one agent connection: the queue of frames that the
// connection task writes in order, and `enqueue`, which never waits (a full
// queue is fatal to the connection, an oversized frame only to itself).
#pragma once

#include <string>
#include <string_view>

#include "acp/proto/pending.hpp"
#include "result.hpp"
#include "rt/channel.hpp"

namespace reda_vovu_zira::acp::proto {

// Sending side of the outgoing queue: complete compact JSON texts without
// their line end.
using Outgoing = rt::ChannelSender<std::string>;

// Queues one frame without waiting. Errors: "ACP frame size limit exceeded"
// (the connection stays up); the connection's own failure text once it has
// ended; "ACP outgoing queue capacity exceeded" or "the ACP agent process
// ended" (both end the connection with that text).
Status enqueue(const Outgoing& queue, PendingState& state, std::string frame);

// At most 200 characters of `text`, followed by "…" when it was longer.
std::string truncate(std::string_view text);

}  // namespace reda_vovu_zira::acp::proto
