// What an agent process and its protocol peer are given: the command
// (program, arguments, working directory, environment with keychain values
// resolved, the auth profile's variables, the process marks and PATH), the
// client handler that serves the agent's requests, and the display names of
// the login methods the agent announces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client/permission.hpp"
#include "acp/proto/initialize.hpp"
#include "json.hpp"
#include "mcp/launch.hpp"
#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp {
struct ProcSpec;
}
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}
namespace reda_vovu_zira::acp::client {
class ClientHandler;
}
namespace reda_vovu_zira::acp::proto {
class Peer;
}

namespace reda_vovu_zira::acp::agent::spawn {

// The process marks every agent process carries; the orphan sweep reads them
// back from /proc.
inline constexpr std::string_view kAgentMark = "DEZA_VEZI_ACP_AGENT";
inline constexpr std::string_view kNodePidMark = "DEZA_VEZI_ACP_NODE_PID";
inline constexpr std::string_view kSourceMark = "DEZA_VEZI_ACP_SOURCE";

// The agent's command. Starts nothing. `env` is the agent's configured
// `env` with its "keyring://" values read (mcp::resolve_env). The environment
// is the node's (without DEZA_VEZI_TOKEN unless the agent's own env sets it),
// then `env`, the auth profile's variables, the three marks, and PATH (the
// configured one, else `path`, else the augmented PATH). Standard streams are
// pipes; the child alone is SIGKILLed when the handle is dropped unreaped.
// Errors: the profile checks' texts, unchanged.
Result<proc::Command> build_command(const types::AcpAgentConfig& config, const ProcSpec& spec, mcp::ResolvedEnv env,
                                    std::string_view source, const std::optional<std::string>& path);

// The handler of one generation: a session table whose default root is the
// working directory (with the claude profile's turn reports), the process's
// approvals, and the permission (ask is deny outside the serving process).
std::shared_ptr<client::ClientHandler> client_handler(const ProcSpec& spec);

// The policy the handler applies: ask is deny in a process that does not
// serve the service.
client::Permission effective_permission(client::Permission configured, bool serving);

// One display name per readable method, in order: its "name", else its "id",
// else "unnamed" (also for a value that is not a string).
std::vector<std::string> auth_method_names(const json::Json& methods);

// The client's name and version sent in "initialize".
inline constexpr std::string_view kClientName = "deza-vezi";
inline constexpr std::string_view kClientVersion = "0.30.1";

struct HandshakeLimits {
  std::chrono::milliseconds initialize{120000};
};

// Sends "initialize" and waits for the answer. Errors: "initialize: {}",
// "initialize timed out", "initialize: unsupported ACP protocol version {}; requested {}".
boost::asio::awaitable<Result<proto::InitializeResponse>> handshake(proto::Peer& peer, HandshakeLimits limits = {});

}  // namespace reda_vovu_zira::acp::agent::spawn
