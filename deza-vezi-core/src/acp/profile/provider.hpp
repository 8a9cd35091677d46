// The hosted agent tools an auth profile can sign in to (claude, codex,
// kimi), and what the node knows of each: one static Backend record of plain
// values and function references, read by resolution, the checks, the login
// text and the probes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::proc {
struct Command;
}
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}

namespace reda_vovu_zira::acp::profile::provider {

enum class Provider : std::uint8_t { claude, codex, kimi };

// Every provider, in the order they are offered and tried.
inline constexpr std::array<Provider, 3> kAll = {Provider::claude, Provider::codex, Provider::kimi};

// "claude", "codex" or "kimi".
std::string_view text(Provider p);

// Exactly one of the three texts, else "unsupported ACP profile provider".
Result<Provider> from_str(std::string_view s);

// A provider name as the settings and JSON readers take it: the same three
// texts; anything else is "unknown variant `{}`, expected one of `claude`,
// `codex`, `kimi`".
Result<Provider> read_variant(std::string_view s);

// The JSON form: the text as a string. Reading refuses any other string with
// the unknown-variant error, and a value that is no string with
// "invalid type: {found}, expected enum Provider".
nlohmann::ordered_json to_json(Provider p);
Result<Provider> from_json(const nlohmann::ordered_json& v);

// One environment assignment of a region.
struct EnvPair {
  std::string_view name;
  std::string_view value;
};

// One region a provider serves.
struct Region {
  std::string_view id;
  std::string_view label;          // help text of the id in the command line's choices
  std::string_view login_command;  // replaces the provider's login command in this region
  std::span<const EnvPair> environment;
};

// How the provider's ACP adapter is started.
struct Adapter {
  enum class Kind : std::uint8_t { native, package };
  Kind kind = Kind::package;
  std::string_view command;                // native: the program's file stem
  std::span<const std::string_view> args;  // native: the leading arguments
  std::string_view package;                // package: the unscoped package name
};

// The status and quota probes of a provider; defined with the probes.
struct StatusProbe;
struct QuotaProbe;

using CredentialKey = bool (*)(std::string_view name) noexcept;

// A provider's credential-key rule: `name` equals one of `names` or begins
// with one of `prefixes` (exact, case-sensitive, allocating nothing).
constexpr bool credential_match(std::string_view name, std::span<const std::string_view> names,
                                std::span<const std::string_view> prefixes) noexcept {
  for (std::string_view n : names)
    if (name == n) return true;
  for (std::string_view p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}
using PrepareDirectory = Status (*)(const std::filesystem::path& directory);
using CheckSettings = Status (*)(const std::filesystem::path& directory, const std::filesystem::path& cwd);
using CheckArgs = Status (*)(std::span<const std::string> args);

struct Backend {
  const StatusProbe* status = nullptr;  // none until the provider's status probe exists
  std::string_view name;
  std::span<const std::string_view> home_variables;
  std::string_view login_command;
  std::span<const Region> regions;  // the first is a new profile's default
  CredentialKey credential_key = nullptr;
  PrepareDirectory prepare_directory = nullptr;
  CheckSettings check_settings = nullptr;
  CheckArgs check_args = nullptr;
  Adapter adapter;
  const QuotaProbe* quota = nullptr;  // none until the provider's quota probe exists
};

const Backend& backend(Provider p);

// The region `id` of the provider (exact match), or none.
const Region* find_region(Provider p, std::string_view id);

inline constexpr std::string_view kUnsupportedRegion = "auth_profile_invalid: unsupported region for this provider";

// Whether the agent's command runs the provider's ACP adapter (reads only
// `command` and `args`).
bool compatible(Provider p, const types::AcpAgentConfig& agent);

// The provider's settings check, unchanged.
Status check_settings(Provider p, const std::filesystem::path& directory, const std::filesystem::path& cwd);

// Puts the profile's environment on `command`: every home variable set to the
// storage directory, then the region's pairs. An unknown region fails with
// kUnsupportedRegion and leaves the command as it was.
Status configure_command(Provider p, proc::Command& command, const std::filesystem::path& directory,
                         const std::optional<std::string>& region);

}  // namespace reda_vovu_zira::acp::profile::provider
