// Bringing agents in line with the configuration: the sync of one agent
// (keep, record a crash, replace, refuse a profile change, stay down, or
// start) and the reconciliation pass over every configured agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <vector>

#include "acp/proc_spec.hpp"
#include "acp/profile/profile.hpp"
#include "acp/types.hpp"

namespace reda_vovu_zira::host {
class Paths;
}
namespace reda_vovu_zira::acp::agent {
struct LaunchLimits;
}

namespace reda_vovu_zira::acp::reconcile {

// The refusal of a changed auth profile on an agent that ran with another.
inline constexpr std::string_view kProfileBusy =
    "auth_profile_busy: disable the instance and wait for its sessions to stop before changing profiles";

// The limits every start of this process uses (tests shorten them).
void set_launch_limits(const agent::LaunchLimits& limits);

// The node is stopping: every agent launch in progress (of a pass or of a
// supervision restart) gives up its wait for the agent at once and retires
// the agent's group as a failed launch does; later launches fail before
// anything is spawned, and a pass leaves its remaining agents unstarted.
// Running agents are untouched (shutdown_all stops them). Safe from any
// thread, also while a pass runs.
void abandon_starts();
// Starts are allowed again (for tests, which run many passes in one process).
void resume_starts();
[[nodiscard]] bool starts_abandoned();

// For a pass about to run over `agents`: until the pass has handled it, an
// enabled agent that the pass will launch reads "starting" in the status
// rows, and one whose entry the pass will refuse before any launch (its
// launch recipe cannot be built) reads that refusal. An agent whose record
// keeps the pass from starting it (a refused profile change, a restart that
// is not yet due) keeps reading its record. The marks of an earlier call are
// replaced, so the node can mark what it is to launch before that pass reads
// the configuration again.
boost::asio::awaitable<void> mark_starting(std::vector<types::AcpAgentConfig> agents,
                                           std::vector<profile::Profile> profiles, host::Paths paths);

// Brings one configured, enabled agent in line with `spec`; the caller holds
// the reconcile lock. Every outcome lands in the two tables.
boost::asio::awaitable<void> sync_agent(std::string id, std::string service, types::AcpAgentConfig config,
                                        ProcSpec spec);

// One configured agent inside the pass: left alone while its record says
// "auth_profile_busy:", recorded as misconfigured when its launch recipe
// cannot be built, else synced.
boost::asio::awaitable<void> sync_configured_agent(types::AcpAgentConfig config,
                                                   std::span<const profile::Profile> profiles, std::string service,
                                                   const host::Paths& paths);

// The reconciliation pass: under the reconcile lock, stops every known id
// that is not configured and enabled (byte order), then syncs every enabled
// agent (a later entry of an id replaces an earlier one).
boost::asio::awaitable<void> sync_agents_with_profiles(std::vector<types::AcpAgentConfig> agents,
                                                       std::vector<profile::Profile> profiles, std::string service,
                                                       host::Paths paths);

}  // namespace reda_vovu_zira::acp::reconcile
