#include "run/housekeeping.hpp"

#include "log.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "update/update.hpp"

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
  auto ask = [] { return update::available(); };
  const auto newer = co_await rt::blocking(ask);
  if (newer)
    reda_vovu_zira::log::get("deza_vezi::run")
        ->info("a newer deza-vezi is available: {} (you have {}). Run `deza-vezi update`.", *newer,
               update::RUNNING_VERSION);
}

}  // namespace deza_vezi::run
