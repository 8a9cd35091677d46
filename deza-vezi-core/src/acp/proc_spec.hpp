// How one configured agent is launched: everything that decides
// how a generation of it is started and run, resolved once, in one plain
// value (no handle to a process, file or lock). Equal launch recipes keep the
// running process; unequal ones replace it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acp/client/permission.hpp"
#include "acp/deadlines/timeouts.hpp"
#include "acp/profile/resolve.hpp"
#include "result.hpp"

namespace reda_vovu_zira::host {
class Paths;
}
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}

namespace reda_vovu_zira::acp {

struct ProcSpec {
  // A one-off command-line run: the generation keeps its conversation record
  // in memory only instead of opening the one under `turns_dir`.
  bool ephemeral = false;
  std::filesystem::path turns_dir;
  std::string command;
  std::vector<std::string> args;
  // Values may hold keychain references, resolved at launch.
  std::map<std::string, std::string> env;
  std::optional<std::string> auth_profile_id;
  std::optional<profile::ResolvedProfile> profile;  // absent exactly when auth_profile_id is
  std::filesystem::path cwd;
  client::Permission permission = client::Permission::deny;
  std::optional<std::uint32_t> parallelism;  // 1 to 32
  deadlines::Timeouts timeouts;

  // Checks and resolves a configured agent, first failure wins: the auth
  // profile, the working directory (the configured `cwd`, else the agent's
  // own directory under "acp", created) which must be a directory, the
  // permission word, the parallelism (1 to 32, 1 when absent) and the four
  // time-outs. Error texts are passed on unwrapped.
  static Result<ProcSpec> with_profiles(const types::AcpAgentConfig& config, const host::Paths& paths,
                                        std::span<const profile::Profile> profiles);

  // The working directory as text, invalid UTF-8 replaced by U+FFFD.
  [[nodiscard]] std::string directory() const;

  // Field by field; paths by component (a doubled or trailing separator, or
  // a "." component, makes no difference), `env` without regard to order.
  friend bool operator==(const ProcSpec& a, const ProcSpec& b);
};

// Two paths name the same place component by component, ignoring empty and
// "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the auth profile of two launch recipes differs: the ids, or with
// equal ids the resolved profiles (provider, region, directory).
bool profile_differs(const ProcSpec& a, const ProcSpec& b);

}  // namespace reda_vovu_zira::acp
