#include "run/housekeeping.hpp"

#include "rt/time.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;

void housekeeping_cycle(status::Writer& status) {
  // ADD: ACP agents: status.set_acp_agents(co_await acp::reconcile::agents())
  // in place of the empty list, which stands until then since no agent is
  // ever started (written [], not null).
  status.set_acp_agents(std::vector<status::AcpAgentLive>{});
  status.heartbeat();
  // ADD: ACP agents: spawn one supervision pass, not awaited:
  // acp::supervision::supervise_agents() then acp::release_idle_sessions().
}

boost::asio::awaitable<void> housekeeping(status::Writer status, HousekeepingLimits limits) {
  auto next = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(next);
    next += limits.every;  // missed cycles are caught up
    housekeeping_cycle(status);
  }
}

boost::asio::awaitable<void> update_check() {
  // ADD: updates: on the blocking pool, update::available(); when it gives a
  // version, log at info "a newer deza-vezi is available: {} (you have {}).
  // Run `deza-vezi update`." with it and the running version.
  co_return;
}

}  // namespace deza_vezi::run
