// The settings of a conversation's session on one agent generation: the
// configuration of a session loaded back, the current settings of a
// conversation, one change of its mode or of an option, and what the agent
// offers (learned through a short-lived probe session when it has reported
// nothing yet).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/session/config.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent {
class Agent;
}

namespace reda_vovu_zira::acp::agent::settings {

// The conversation key of the probe session; the node never keeps a dossier for it.
inline constexpr std::string_view kProbeKey = "deza-vezi:config-probe";

// Member by member: the answer's "configOptions" and "modes" when present
// and not null, else the stored ones.
session::SessionConfig resumed_config(const json::Json& answer, const session::SessionConfig& stored);

// The settings of the conversation's session as last reported; none when the
// conversation has no opened session on this generation; a failed session's
// text. A released session is not loaded back for this.
boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> session_config(std::shared_ptr<Agent> agent,
                                                                                 std::string key);

// Applies one change to the conversation's session (loaded back first when it
// was released), records it in the session's applied settings and stores the
// conversation's dossier; the settings afterwards. None when the conversation
// has no opened session. Takes one management permit without waiting.
boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> set_session_config(std::shared_ptr<Agent> agent,
                                                                                     std::string key,
                                                                                     types::ConfigChange change);

// The settings the generation's sessions last reported; when none has
// reported any yet, a probe session is opened for the answer and closed
// again. Takes one management permit without waiting.
boost::asio::awaitable<Result<types::AgentConfigOptions>> config_options(std::shared_ptr<Agent> agent);

}  // namespace reda_vovu_zira::acp::agent::settings
