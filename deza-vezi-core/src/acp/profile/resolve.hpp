// Resolution of a configured agent's auth profile into what its launch
// needs: the provider, the region and the canonical storage directory, after
// every check that could let the tool run under another identity.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "acp/profile/profile.hpp"
#include "host/paths.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}

namespace reda_vovu_zira::acp::profile {

// Carries neither the profile's id nor its name: a rename changes nothing.
struct ResolvedProfile {
  Provider provider = Provider::claude;
  std::optional<std::string> region;
  std::filesystem::path directory;  // canonical storage directory

  // Directories compare component by component.
  bool operator==(const ResolvedProfile&) const = default;
};

// None for an agent without `auth_profile_id` (nothing checked or created).
// Otherwise: validate_all, the profile by exact id, the adapter, the
// environment (the agent's `env`, then the node's), the arguments, the
// storage directory, the working directory (`cwd`, or the agent's default
// directory, created), then the provider's settings check.
Result<std::optional<ResolvedProfile>> resolve(const types::AcpAgentConfig& agent, std::span<const Profile> profiles,
                                               const host::Paths& paths);

}  // namespace reda_vovu_zira::acp::profile
