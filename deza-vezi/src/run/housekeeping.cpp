#include "run/housekeeping.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/idle_release.hpp"
#include "acp/reconcile/agents.hpp"
#include "acp/supervision/supervise.hpp"
#include "log.hpp"
#include "rt/task.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "update/update.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;

boost::asio::awaitable<void> housekeeping_cycle(status::Writer& status) {
  status.set_acp_agents(co_await reda_vovu_zira::acp::reconcile::agents());
  status.heartbeat();
  // One supervision pass, then one idle-release pass, not awaited: passes of
  // different ticks may overlap, and the reconcile lock keeps their restart
  // work apart (a second idle-release pass returns at once).
  auto ex = co_await boost::asio::this_coro::executor;
  (void)rt::spawn(
      ex,
      []() -> boost::asio::awaitable<void> {
        co_await reda_vovu_zira::acp::supervision::supervise_agents();
        const auto idle = co_await reda_vovu_zira::acp::release_idle_sessions();
        if (idle.first + idle.second > 0)
          reda_vovu_zira::log::get("deza_vezi::run")
              ->info("acp: {} idle session(s) released, {} forgotten", idle.first, idle.second);
      },
      "acp supervision");
}

boost::asio::awaitable<void> housekeeping(status::Writer status, HousekeepingLimits limits) {
  auto next = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(next);
    next += limits.every;  // missed cycles are caught up
    co_await housekeeping_cycle(status);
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
