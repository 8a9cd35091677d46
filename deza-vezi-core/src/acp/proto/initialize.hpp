// The agent's answer to "initialize", decoded: the negotiated protocol version,
// what the agent can do, how it logs in, and who it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::proto {

// The protocol version this node speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

struct InitializeResponse {
  std::uint16_t protocol_version = 0;
  // "agentCapabilities" (an empty object when absent or unreadable).
  json::Json agent_capabilities = json::Json::object();
  // agentCapabilities.loadSession (false when absent).
  bool load_session = false;
  // agentCapabilities.promptCapabilities (an empty object when absent).
  json::Json prompt_capabilities = json::Json::object();
  // agentCapabilities.sessionCapabilities.close is present (an empty object
  // is enough); an unreadable sessionCapabilities counts as empty.
  bool supports_close = false;
  // "authMethods" (an empty array when absent).
  json::Json auth_methods = json::Json::array();
  // "agentInfo" name and version, when given.
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  // The whole answer as received.
  json::Json raw;

  // Decodes the result of "initialize". Errors name the member at fault. A
  // capability object that cannot be read counts as empty (nothing
  // supported) instead of failing the handshake.
  static Result<InitializeResponse> decode(const json::Json& v);
};

// The params of "initialize" for this node: the protocol version, the
// client's file-system capabilities (read and write text files), no terminal,
// and the client's name and version.
json::Json initialize_params(std::string_view client_name, std::string_view client_version);

}  // namespace reda_vovu_zira::acp::proto
