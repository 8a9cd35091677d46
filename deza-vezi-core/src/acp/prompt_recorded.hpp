// The turn entry points of the node's ACP agents: one prompt turn on the
// running generation of an agent, by the agent's id, for the service and for
// the command line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "acp/agent/turn.hpp"
#include "acp/client/event.hpp"
#include "acp/prompt.hpp"
#include "acp/types.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp {

// Looks the agent up among the running generations (its text is the result
// when none runs under `agent_id`), then runs the turn there to its recorded
// result: the outcome or error text, with the record's snapshot when it holds
// one. No time limit of its own; the turn's limits apply.
boost::asio::awaitable<agent::TurnResult> prompt_recorded(std::string agent_id, agent::PromptSession session,
                                                          std::string turn_id, prompt::Prompt prompt,
                                                          client::EventSink sink,
                                                          std::optional<std::uint64_t> issued_at_ms);

// One turn of a named conversation on an agent that this process started,
// without the socket (the command line): looks the running agent up, draws a
// turn id, runs the turn with `sink` receiving its events, waits for its
// recorded result and acknowledges it at once (a refused acknowledgement
// replaces the outcome with its text). Every failure is the error text of the
// step that failed.
boost::asio::awaitable<Result<types::PromptOutcome>> prompt_local(std::string agent_id, std::string conversation_id,
                                                                  std::string prompt, client::EventSink sink);

}  // namespace reda_vovu_zira::acp
