/*
 * Starts one ACP agent through the node's reconciler and reports on it. The agent and the profiles
 * from the loaded config go to sync_agents_with_profiles. The reconciler's status rows are then
 * searched for the wanted id. A running row prints the elapsed time and its optional info and
 * runtime lines, then yields the row's name. A row that is not running yields its error. No
 * matching row yields "it did not start".
 */
#include "agent/launch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "acp/reconcile/agents.hpp"
#include "acp/reconcile/sync.hpp"
#include "config/config.hpp"

namespace deza_vezi::acp {

namespace rvz = reda_vovu_zira;

boost::asio::awaitable<rvz::Result<std::string>> launch(rvz::acp::types::AcpAgentConfig agent, std::string_view id,
                                                        const rvz::host::Paths& paths) {
  // Taken before the config load, so the reported time covers loading, syncing and the start
  // itself.
  const auto started = std::chrono::steady_clock::now();
  std::vector<rvz::acp::types::AcpAgentConfig> agents;
  agents.push_back(std::move(agent));
  // Copy the id: the caller's text need not outlive the awaits below.
  const std::string wanted(id);
  std::vector<rvz::acp::profile::Profile> profiles;
  {
    auto loaded = config::load();
    // A config that fails to load stops here with its own error, before any agent is touched.
    if (!loaded) co_return std::move(loaded).take_error();
    profiles = std::move(loaded->acp_profiles);
  }
  co_await rvz::acp::reconcile::sync_agents_with_profiles(std::move(agents), std::move(profiles), "deza-vezi", paths);
  std::vector<rvz::acp::types::AcpAgentStatus> rows = co_await rvz::acp::reconcile::agents();
  for (auto& row : rows) {
    if (row.id != wanted) continue;
    // The error goes in as an argument, not as the format string, so braces in the agent's text
    // print as they are.
    if (!row.running) co_return rvz::fail("{}", row.error ? *row.error : std::string("it did not start"));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const std::string suffix = row.agent_info ? fmt::format(" — {}", *row.agent_info) : std::string();
    fmt::print("✓ launched in {:.1f}s{}\n", elapsed.count(), suffix);
    if (row.runtime) fmt::print("  ↳ it {}\n", *row.runtime);
    // Flushed so these lines show before anything the caller prints next.
    std::fflush(stdout);
    co_return std::move(row.name);
  }
  co_return rvz::fail("it did not start");
}

}  // namespace deza_vezi::acp
