// The turn entry point of the node's ACP agents: one prompt turn on the
// running generation of an agent, by the agent's id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "acp/agent/turn.hpp"
#include "acp/client/event.hpp"
#include "acp/prompt.hpp"

namespace reda_vovu_zira::acp {

// Looks the agent up among the running generations (its text is the result
// when none runs under `agent_id`), then runs the turn there to its recorded
// result: the outcome or error text, with the record's snapshot when it holds
// one. No time limit of its own; the turn's limits apply.
boost::asio::awaitable<agent::TurnResult> prompt_recorded(std::string agent_id, agent::PromptSession session,
                                                          std::string turn_id, prompt::Prompt prompt,
                                                          client::EventSink sink,
                                                          std::optional<std::uint64_t> issued_at_ms);

}  // namespace reda_vovu_zira::acp
