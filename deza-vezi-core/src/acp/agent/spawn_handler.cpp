// The client handler of one generation.
#include "acp/agent/spawn.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/client/handler.hpp"
#include "acp/proc_spec.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/provider.hpp"
#include "acp/profile/quota/reports.hpp"
#include "acp/source.hpp"

namespace reda_vovu_zira::acp::agent::spawn {

// Only ask is changed, and only to deny when not serving; every other configured value passes
// through unchanged.
client::Permission effective_permission(client::Permission configured, bool serving) {
  if (configured == client::Permission::ask && !serving) return client::Permission::deny;
  return configured;
}

// Turn reports are attached only when the profile's backend has a quota with a turn window.
// serving is passed as the negation of acp::audience().
std::shared_ptr<client::ClientHandler> client_handler(const ProcSpec& spec) {
  std::optional<profile::quota::reports::TurnReports> reports;
  if (spec.profile) {
    const auto* quota = profile::provider::backend(spec.profile->provider).quota;
    if (quota != nullptr && quota->turn_window != nullptr)
      reports = profile::quota::reports::TurnReports::of(spec.profile->directory, quota->turn_window);
  }
  return std::make_shared<client::ClientHandler>(spec.cwd, std::move(reports), approval::shared(),
                                                 effective_permission(spec.permission, !acp::audience()));
}

}  // namespace reda_vovu_zira::acp::agent::spawn
