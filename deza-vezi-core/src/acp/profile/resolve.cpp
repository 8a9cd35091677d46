/*
 * Resolves an agent's configured auth profile into a `ResolvedProfile` of provider, region and
 * storage directory. Checks run in a fixed order: profile list validation, lookup by id, adapter
 * compatibility, environment, arguments, storage directory and working directory, then the
 * provider's settings check. The first failure is returned.
 */
#include "acp/profile/resolve.hpp"

#include "acp/profile/environment.hpp"
#include "acp/types.hpp"

namespace reda_vovu_zira::acp::profile {

Result<std::optional<ResolvedProfile>> resolve(const types::AcpAgentConfig& agent, std::span<const Profile> profiles,
                                               const host::Paths& paths) {
  // An agent without a profile id resolves to none before any check runs.
  if (!agent.auth_profile_id) return std::optional<ResolvedProfile>();
  DV_TRY(validate_all(profiles));
  const Profile* profile = nullptr;
  // The loop keeps scanning, so if ids repeated the last match would be used.
  for (const Profile& p : profiles)
    if (p.id == *agent.auth_profile_id) profile = &p;
  if (!profile) return fail("auth_profile_unknown: no ACP profile '{}'", *agent.auth_profile_id);
  const provider::Backend& backend = provider::backend(profile->provider);
  if (!provider::compatible(profile->provider, agent))
    return fail("auth_profile_incompatible: this profile requires the {} ACP adapter", backend.name);
  DV_TRY(environment::check_environment(profile->provider, agent.env, environment::inherited_environment()));
  DV_TRY(backend.check_args(agent.args));
  DV_TRY_ASSIGN(std::filesystem::path directory, profile->directory(paths));
  std::filesystem::path cwd;
  // The configured `cwd` is used as given; only the fallback is asked of `paths`.
  if (agent.cwd) {
    cwd = *agent.cwd;
  } else {
    DV_TRY_ASSIGN(cwd, paths.acp_dir(agent.id));
  }
  // Built before the settings check so the check sees the same directory the launch will use.
  ResolvedProfile resolved{profile->provider, profile->region, std::move(directory)};
  DV_TRY(backend.check_settings(resolved.directory, cwd));
  return std::optional<ResolvedProfile>(std::move(resolved));
}

}  // namespace reda_vovu_zira::acp::profile
