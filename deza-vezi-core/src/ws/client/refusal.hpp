// What else stops when the service refuses the node's token (HTTP 401/403 on
// the handshake): permission requests that wait for the service fall back to
// the local policy, and the running ACP agents are stopped. The ACP subsystem
// installs these at start-up; until it does, there is nothing to stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace reda_vovu_zira::ws::client {

struct RefusalHooks {
  // Lets every waiting permission request fall back to its local policy; must not wait.
  std::function<void()> abandon_permissions;
  // Stops every running ACP agent; completes when they have stopped.
  std::function<boost::asio::awaitable<void>()> shutdown_agents;
};

RefusalHooks refusal_hooks();
void set_refusal_hooks(RefusalHooks hooks);

}  // namespace reda_vovu_zira::ws::client
