// The service's session and settings requests for one running agent, each
// the agent looked up in the running-agent table and then asked: close a
// conversation, read or change its session's settings, and learn what the
// agent offers. (Opening is `open_session`.)
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "acp/types.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp {

// Whether the conversation had a session (also one still opening) or a
// stored dossier that is now gone.
boost::asio::awaitable<Result<bool>> close_session(std::string agent_id, std::string key);
// The settings of the conversation's session; none without an opened session.
boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> session_config(std::string agent_id,
                                                                                 std::string key);
// One change of the conversation's session; its settings afterwards, or none
// without an opened session.
boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> set_session_config(std::string agent_id,
                                                                                     std::string key,
                                                                                     types::ConfigChange change);
// What the agent offers (through a probe session when it reported nothing yet).
boost::asio::awaitable<Result<types::AgentConfigOptions>> agent_config_options(std::string agent_id);

}  // namespace reda_vovu_zira::acp
