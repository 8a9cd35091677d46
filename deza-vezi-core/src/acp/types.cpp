/*
 * Parallelism check, the JSON text of Installed, the status of a switched-off agent, and a config
 * change's label.
 */
#include "acp/types.hpp"

namespace reda_vovu_zira::acp::types {

// For example, 0 or 33 fails, 33 with "parallelism must be between 1 and 32, got 33"; 1 and 32
// pass.
Result<std::uint32_t> parse_parallelism(std::uint32_t value) {
  if (value < kMinParallelism || value > kMaxParallelism)
    return fail("parallelism must be between {} and {}, got {}", kMinParallelism, kMaxParallelism, value);
  return value;
}

std::string_view json_text(Installed i) {
  switch (i) {
    case Installed::enabled: return "enabled";
    case Installed::already_on: return "already_on";
    case Installed::updated: return "updated";
    // added falls through to the final return, which also covers a value outside the enum.
    case Installed::added: break;
  }
  return "added";
}

json::Json to_json(Installed i) { return json::Json(json_text(i)); }

AcpAgentStatus AcpAgentStatus::switched_off(const AcpAgentConfig& config) {
  AcpAgentStatus s;
  s.id = config.id;
  s.name = config.name;
  s.auth_profile_id = config.auth_profile_id;
  s.cwd = config.cwd;
  // An absent permission reads as "deny"; one that does not parse leaves the field empty.
  if (auto p = client::Permission::parse(config.permission.value_or("deny")))
    s.permission = std::string(p->name());
  s.pin = catalog::pin::pin_of(config.args);
  s.running = false;
  return s;
}

const std::string& ConfigChange::label() const {
  // This is static, so the returned reference stays valid after the call.
  static const std::string kMode = "mode";
  return is_mode() ? kMode : id;
}

}  // namespace reda_vovu_zira::acp::types
