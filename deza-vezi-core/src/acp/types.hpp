// The ACP agent records: one configured agent (an `acp_agents` table of
// config.toml), what an install did, what a finished prompt turn gives back,
// a remote edit of an agent, and an agent's state for listings and the
// status file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/catalog/pin.hpp"
#include "acp/client/permission.hpp"
#include "acp/deadlines/timeouts.hpp"
#include "acp/session/config.hpp"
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


// What a conversation's session is opened with when it has none yet.
struct OpenOptions {
  std::vector<std::filesystem::path> additional;
  std::vector<json::Json> mcp_servers;  // as the caller sent them
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> instructions;
  std::optional<std::string> purpose;
};

// One setting of a session: a mode, or a configuration option with the
// request members that carry its value (normally {"value": ...}).
struct ConfigChange {
  enum class Kind { mode, option };
  Kind kind = Kind::mode;
  std::string id;  // the mode id, or the config id
  json::Json object = json::Json::object();

  static ConfigChange set_mode(std::string mode_id) { return {Kind::mode, std::move(mode_id), json::Json::object()}; }
  static ConfigChange set_option(std::string config_id, json::Json object) {
    return {Kind::option, std::move(config_id), std::move(object)};
  }
  [[nodiscard]] bool is_mode() const noexcept { return kind == Kind::mode; }
  // "mode" for a mode change, else the config id.
  [[nodiscard]] const std::string& label() const;

  friend bool operator==(const ConfigChange&, const ConfigChange&) = default;
};

// A ready session: its id and its configuration as the session table holds it.
using SessionInfo = std::pair<std::string, session::SessionConfig>;

// What an agent offers for its sessions' settings, and whether a short-lived
// probe session was opened to learn it.
struct AgentConfigOptions {
  std::optional<json::Json> config_options;
  std::optional<json::Json> modes;
  bool probed = false;
};

}  // namespace reda_vovu_zira::acp::types
