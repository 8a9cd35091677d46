// The service's requests about ACP agents and auth profiles, carried out on
// config.toml by the configuration editor. They run on the node's blocking
// pool (the installed ids on the catalog handler's task).
#include <exception>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/catalog/pin.hpp"
#include "acp/profile/login.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/request.hpp"
#include "acp/types.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "edit/acp.hpp"
#include "edit/acp_profiles.hpp"
#include "events/cli_events.hpp"
#include "host/paths.hpp"
#include "log.hpp"
#include "rt/runtime.hpp"

namespace deza_vezi::events {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
namespace types = reda_vovu_zira::acp::types;
namespace request = reda_vovu_zira::acp::profile::request;
namespace profiles = edit::acp_profiles;

auto acp_requests_log() { return reda_vovu_zira::log::get("deza_vezi::events"); }

// Looks up the profile, then runs the asynchronous probe to completion on a single-thread runtime
// built for this call.
Result<reda_vovu_zira::acp::profile::probe::ProfileStatus> check_profile(std::string_view id) {
  DV_TRY_ASSIGN(auto profile, profiles::acp_profile(id));
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  std::optional<reda_vovu_zira::rt::Runtime> runtime;
  try {
    // A runtime that cannot be built is reported as "cannot check profile" instead of letting the
    // exception escape.
    runtime.emplace(reda_vovu_zira::rt::Runtime::current_thread());
  } catch (const std::exception&) {
    return fail("cannot check profile");
  }
  // The probe gets the host paths rooted at the configuration directory.
  const reda_vovu_zira::host::Paths paths(dir);
  return runtime->block_on(reda_vovu_zira::acp::profile::probe::check(profile, paths));
}

Result<request::Reply> answer(const request::Request& req) {
  // Each variant alternative is picked at compile time; the final else answers every alternative
  // not named above with login instructions for the profile.
  return std::visit(
      [](const auto& op) -> Result<request::Reply> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, request::List>) {
          DV_TRY_ASSIGN(auto list, profiles::acp_profiles());
          return request::Reply{std::move(list)};
        } else if constexpr (std::is_same_v<Op, request::Add>) {
          DV_TRY_ASSIGN(auto info, profiles::acp_profile_add(op.id, op.name, op.provider, op.region));
          return request::Reply{std::move(info)};
        } else if constexpr (std::is_same_v<Op, request::Rename>) {
          DV_TRY_ASSIGN(auto info, profiles::acp_profile_rename(op.id, op.name));
          return request::Reply{std::move(info)};
        } else if constexpr (std::is_same_v<Op, request::Remove>) {
          // Removal has no payload, so the reply carries only the Removed marker.
          DV_TRY(profiles::acp_profile_remove(op.id));
          return request::Reply{request::Reply::Removed{}};
        } else if constexpr (std::is_same_v<Op, request::Check>) {
          DV_TRY_ASSIGN(auto status, check_profile(op.id));
          return request::Reply{std::move(status)};
        } else {
          DV_TRY_ASSIGN(auto profile, profiles::acp_profile(op.id));
          // Uses config_dir_path here, while check_profile uses config_dir.
          DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir_path());
          DV_TRY_ASSIGN(auto instructions,
                        reda_vovu_zira::acp::profile::login::login_instructions(profile, reda_vovu_zira::host::Paths(dir)));
          return request::Reply{std::move(instructions)};
        }
      },
      req.op);
}

}  // namespace

Result<request::Reply> CliEvents::acp_profile_request(request::Request req) { return answer(req); }

// Reads the configured agents fresh on each call; nothing is cached in CliEvents.
std::vector<types::AcpAgentConfig> CliEvents::acp_configured() { return edit::acp::acp_configured(); }

// Only the ids of the configured agents, in the order acp_configured gives them.
std::vector<std::string> CliEvents::acp_installed() {
  std::vector<std::string> ids;
  for (auto& agent : edit::acp::acp_configured()) ids.push_back(std::move(agent.id));
  return ids;
}

// The outcome is copied out before the pending edit is moved into save. Save re-applies the edit
// under the lock, and only after it succeeds is the install logged and returned; a failed save
// returns its error with nothing logged.
Result<types::Installed> CliEvents::acp_install(const types::AcpAgentConfig& entry) {
  DV_TRY_ASSIGN(edit::acp::InstallEntry made, edit::acp::acp_install_entry(entry, false));
  const types::Installed outcome = made.installed;
  DV_TRY(std::move(made.pending).save());
  acp_requests_log()->info("acp: '{}' installed from the catalog ({})", entry.name, types::debug_name(outcome));
  return outcome;
}

Result<bool> CliEvents::acp_uninstall(std::string_view id) {
  // A false result is passed back without logging.
  DV_TRY_ASSIGN(bool removed, edit::acp::acp_uninstall(id));
  if (removed) acp_requests_log()->info("acp: '{}' removed from the configuration", id);
  return removed;
}

Status CliEvents::acp_set_enabled(std::string_view id, bool enabled) {
  // The change is logged only when the edit succeeded.
  DV_TRY(edit::acp::acp_set_enabled(id, enabled));
  acp_requests_log()->info("acp: '{}' switched {} from Zolt", id, enabled ? "on" : "off");
  return {};
}

namespace {

// The service changes only the working directory, profile, parallelism and
// permission; cleared fields are listed in the order cwd, auth_profile_id, parallelism.
edit::acp::AcpEdits remote_edits(const types::AcpEdit& edit) {
  using Kind = types::Change<std::string>::Kind;
  // Each Change is set, cleared or left; a left field adds nothing. For example, cwd set to "/w"
  // and parallelism cleared give e.cwd = "/w" and clear = {"parallelism"}. The permission is
  // copied only when present, as its name.
  edit::acp::AcpEdits e;
  if (edit.permission) e.permission = std::string(edit.permission->name());
  if (edit.cwd.kind == Kind::set) e.cwd = edit.cwd.value;
  if (edit.cwd.kind == Kind::cleared) e.clear.emplace_back("cwd");
  if (edit.auth_profile_id.kind == Kind::set) e.auth_profile_id = edit.auth_profile_id.value;
  if (edit.auth_profile_id.kind == Kind::cleared) e.clear.emplace_back("auth_profile_id");
  using PKind = types::Change<std::uint32_t>::Kind;
  if (edit.parallelism.kind == PKind::set) e.parallelism = edit.parallelism.value;
  if (edit.parallelism.kind == PKind::cleared) e.clear.emplace_back("parallelism");
  return e;
}

}  // namespace

Result<types::AcpAgentConfig> CliEvents::acp_edit(std::string_view id, const types::AcpEdit& edit) {
  // The edit is made as a Pending and saved at once, so the dry-run document is not inspected
  // here.
  DV_TRY_ASSIGN(auto made, edit::acp::acp_edit(std::string(id), remote_edits(edit)));
  DV_TRY(std::move(made.first).save());
  acp_requests_log()->info("acp: '{}' edited from Zolt", id);
  // The config is reloaded after the save so the agent is returned as the node reads it; if it is
  // gone by then, the lookup below fails.
  DV_TRY_ASSIGN(config::Config cfg, config::load());
  for (auto& agent : cfg.acp_agents)
    if (agent.id == id) return std::move(agent);
  return fail("no ACP agent with id '{}'", id);
}

Result<reda_vovu_zira::acp::catalog::pin::Repinned> CliEvents::acp_update(std::string_view id) {
  // The agent comes from the saved config; `agent` points into `cfg`, which stays alive until the
  // function returns.
  DV_TRY_ASSIGN(config::Config cfg, config::load());
  const types::AcpAgentConfig* agent = nullptr;
  for (const auto& a : cfg.acp_agents)
    if (a.id == id) {
      agent = &a;
      break;
    }
  if (!agent) return fail("no ACP agent with id '{}'", id);
  DV_TRY_ASSIGN(auto repin, edit::acp::acp_repin(*agent));
  // Only a moved pin writes anything, and only the args change; otherwise nothing is saved and the
  // outcome is still returned.
  if (repin.moved()) {
    edit::acp::AcpEdits e;
    e.args = repin.args;
    DV_TRY_ASSIGN(auto made, edit::acp::acp_edit(std::string(id), std::move(e)));
    DV_TRY(std::move(made.first).save());
    acp_requests_log()->info("acp: '{}' re-pinned from Zolt ({} → {})", agent->name, repin.pin.version, repin.current);
  }
  return repin.outcome();
}

}  // namespace deza_vezi::events
