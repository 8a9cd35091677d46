// A ready ACP session for one conversation of a running agent: the agent
// looked up in the running-agent table, then its explicit open (the session
// opened or restored, made live and its settings replayed).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "acp/types.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp {

// The session id and configuration, or the lookup's text ("no such ACP agent
// running: {id}" or the agent's recorded failure) or the open's text.
boost::asio::awaitable<Result<types::SessionInfo>> open_session(std::string agent_id, std::string key,
                                                                types::OpenOptions options);

}  // namespace reda_vovu_zira::acp
