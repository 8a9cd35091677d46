/*
 * One supervision pass runs under the reconcile lock, which is only tried, so a busy reconcile
 * makes the pass a no-op. Each of the three stages copies what it needs out of a table while
 * holding that table's lock. It releases the lock before awaiting stop or sync work, so no table
 * lock is held across those calls.
 */
#include "acp/supervision/supervise.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/reconcile/sync.hpp"
#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp::supervision {

namespace asio = boost::asio;
using reconcile::AgentPtr;

asio::awaitable<void> supervise_agents() {
  reconcile::LockOrder order;
  auto held = reconcile::try_lock_reconcile(order);
  if (!held) co_return;

  // Crash probe.
  std::vector<std::pair<std::string, AgentPtr>> running;
  {
    auto table = co_await reconcile::lock_agents(order);
    running.assign(table->begin(), table->end());
  }
  // Only agents reporting a failure are forgotten; a live agent stays in the table.
  for (auto& entry : running)
    if (auto failure = entry.second->failure())
      co_await reconcile::stop::forget(entry.first, entry.second, std::move(*failure));
  running.clear();

  // Pending retirements.
  struct Pending {
    std::string id;
    AgentPtr agent;
    std::optional<Desired> desired;
  };
  std::vector<Pending> pending;
  {
    auto table = co_await reconcile::lock_errors(order);
    for (const auto& [id, record] : *table) {
      if (!record.retiring) continue;
      std::optional<Desired> desired;
      if (const auto* d = record.retiring->after.desired()) desired = *d;
      pending.push_back(Pending{id, record.retiring->agent, std::move(desired)});
    }
  }
  for (auto& p : pending) {
    // A retirement that has a desired configuration is finished by syncing that configuration;
    // without one it only settles the stop.
    if (p.desired)
      co_await reconcile::sync_agent(p.id, p.desired->service, p.desired->config, p.desired->spec);
    else
      (void)co_await reconcile::stop::settle_stop(p.id, p.agent);
  }
  pending.clear();

  // Due restarts.
  struct Due {
    std::string id;
    Retry retry;
    std::optional<ProcSpec> spec;
  };
  std::vector<Due> due;
  {
    auto table = co_await reconcile::lock_errors(order);
    for (const auto& [id, record] : *table) {
      // Entries still retiring belong to the previous stage, and a retry due later waits for a
      // later pass. A due retry without a recorded spec is collected but not restarted.
      if (record.retiring || !record.retry) continue;
      if (record.retry->due > std::chrono::steady_clock::now()) continue;
      due.push_back(Due{id, *record.retry, record.identity.spec});
    }
  }
  for (auto& d : due)
    if (d.spec) co_await reconcile::sync_agent(d.id, d.retry.recovery.service, d.retry.recovery.config, *d.spec);
  held->unlock();
}

}  // namespace reda_vovu_zira::acp::supervision
