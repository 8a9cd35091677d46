// The ACP agent records: one configured agent (an `acp_agents` table of
// config.toml), what an install did, what a finished prompt turn gives back,
// a remote edit of an agent, and an agent's state for listings and the
// status file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/catalog/pin.hpp"
#include "acp/client/permission.hpp"
#include "acp/deadlines/timeouts.hpp"
#include "acp/usage/session_usage.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::types {

// One `acp_agents` table of config.toml.
struct AcpAgentConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> cwd;
  std::optional<std::string> permission;  // as written; absent reads as "deny"
  std::optional<std::uint32_t> parallelism;
  deadlines::Timeouts timeouts;
  bool enabled = false;

  bool operator==(const AcpAgentConfig&) const = default;
};

// How many prompt turns an agent may run at once.
inline constexpr std::uint32_t kMinParallelism = 1;
inline constexpr std::uint32_t kMaxParallelism = 32;

// `value` when it lies in 1..32, else
// "parallelism must be between 1 and 32, got {value}".
Result<std::uint32_t> parse_parallelism(std::uint32_t value);

// What one install from the catalog did to the configuration.
enum class Installed { added, enabled, already_on, updated };

// "added", "enabled", "already_on" or "updated".
std::string_view json_text(Installed i);
json::Json to_json(Installed i);

// "Added", "Enabled", "AlreadyOn" or "Updated".
constexpr std::string_view debug_name(Installed i) {
  switch (i) {
    case Installed::added: return "Added";
    case Installed::enabled: return "Enabled";
    case Installed::already_on: return "AlreadyOn";
    case Installed::updated: return "Updated";
  }
  return "Added";
}

// The outcome of one finished prompt turn.
struct PromptOutcome {
  std::string stop_reason;  // the agent's "stopReason", or "cancelled"
  std::string session_id;
  std::optional<usage::SessionUsage> usage;
  std::optional<json::Json> extra;
};

// One field of a remote edit: left alone, cleared, or set to a value.
template <typename T>
struct Change {
  enum class Kind { unchanged, cleared, set };
  Kind kind = Kind::unchanged;
  T value{};
};

// A remote edit of one agent.
struct AcpEdit {
  Change<std::string> auth_profile_id;
  Change<std::string> cwd;
  Change<std::uint32_t> parallelism;
  std::optional<client::Permission> permission;  // none: unchanged
};

// The state of one configured agent for listings and the status file.
struct AcpAgentStatus {
  std::optional<std::uint64_t> generation;
  std::string id;
  std::string name;
  std::vector<std::string> auth_methods;
  std::optional<std::string> error;
  std::optional<std::string> agent_info;
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> permission;  // "deny", "allow" or "ask"
  std::optional<catalog::pin::Pin> pin;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parallelism;
  bool running = false;
  // How the running agent's runtime stands; filled by the reconciliation only.
  std::optional<std::string> runtime;

  // The status of an agent that is not running because it is switched off,
  // from its record alone.
  static AcpAgentStatus switched_off(const AcpAgentConfig& config);
};

}  // namespace reda_vovu_zira::acp::types
