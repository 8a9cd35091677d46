// Housekeeping of a running node: every 20 s the agents' states and a
// heartbeat go to status.json, so other invocations keep seeing a live node,
// and one supervision pass of the ACP agents starts. Spawned at start-up and
// never awaited; it ends with the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "status/writer.hpp"

namespace deza_vezi::run {

struct HousekeepingLimits {
  std::chrono::milliseconds every{20'000};
};

// The housekeeping task's body. Missed cycles are caught up back to back;
// the first cycle runs at once.
boost::asio::awaitable<void> housekeeping(status::Writer status, HousekeepingLimits limits = {});

// One cycle: publish the agents' states, write the heartbeat, start a supervision pass.
boost::asio::awaitable<void> housekeeping_cycle(status::Writer& status);

// The one-shot update check's body: logs a notice when a newer release exists.
boost::asio::awaitable<void> update_check();

}  // namespace deza_vezi::run
