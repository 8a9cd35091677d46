// The ACP agent records that cross the host event interface: a configured
// agent, what an install did, a remote edit and an agent's live state.
// Placeholder with the fields the host event sink and the status file use;
// the ACP configuration module replaces this file with the full records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::optional<std::string> permission;
  std::optional<std::uint32_t> parallelism;
  bool enabled = false;
};

// What one install from the catalog did to the configuration.
enum class Installed { added, enabled, already_on, updated };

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

// One field of a remote edit: left alone, cleared, or set to a value.
template <typename T>
struct Change {
  enum class Kind { unchanged, cleared, set };
  Kind kind = Kind::unchanged;
  T value{};
};

// A tool permission policy; the service's null means deny.
enum class Permission { deny, allow, ask };

// A remote edit of one agent.
struct AcpEdit {
  Change<std::string> auth_profile_id;
  Change<std::string> cwd;
  Change<std::uint32_t> parallelism;
  std::optional<Permission> permission;  // none: unchanged
};

// The live state of one configured agent (the fields the status file shows).
struct AcpAgentStatus {
  std::optional<std::uint64_t> generation;
  std::string id;
  std::string name;
  std::optional<std::string> error;
  std::optional<std::string> agent_info;
  bool running = false;
};

}  // namespace reda_vovu_zira::acp::types
