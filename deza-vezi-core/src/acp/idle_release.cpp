/*
 * Holds the process-wide idle release time and runs the release pass. A pass takes a single-permit
 * semaphore without waiting, copies the running agents out of the shared table under its lock,
 * then asks each in turn to release sessions idle longer than the time. The per-agent counts are
 * summed.
 */
#include "acp/idle_release.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/reconcile/tables.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::acp {

namespace {
std::atomic<std::uint64_t> g_idle_release_secs{kDefaultIdleReleaseSecs};

// One pass at a time.
const rt::Semaphore& running_pass() {
  static const rt::Semaphore s{1};
  return s;
}
}  // namespace

void set_idle_release(std::uint64_t secs) { g_idle_release_secs.store(secs, std::memory_order_relaxed); }

std::uint64_t idle_release_secs() { return g_idle_release_secs.load(std::memory_order_relaxed); }

boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> release_idle_sessions() {
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
  // try_acquire does not wait, so an overlapping pass returns (0, 0) instead of queueing behind
  // the running one.
  auto pass = running_pass().try_acquire();
  if (!pass) co_return totals;
  const std::uint64_t secs = idle_release_secs();
  if (secs == 0) co_return totals;
  // Copying the shared pointers lets the table lock end before the awaits below, so agents stay
  // alive without holding the lock.
  std::vector<std::shared_ptr<agent::Agent>> generations;
  {
    auto& cell = reconcile::agents_cell();
    auto guard = co_await cell.mu.lock();
    for (const auto& entry : cell.map) generations.push_back(entry.second);
  }
  for (const auto& generation : generations) {
    auto counts = co_await generation->release_idle(secs);
    totals.first += counts.first;
    totals.second += counts.second;
  }
  co_return totals;
}

}  // namespace reda_vovu_zira::acp
