// How one configured agent is launched: everything that decides
// how a generation of it is started and run, resolved once, in one plain
// value (no handle to a process, file or lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acp/client/permission.hpp"
#include "acp/deadlines/timeouts.hpp"
#include "acp/profile/resolve.hpp"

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
};

}  // namespace reda_vovu_zira::acp
