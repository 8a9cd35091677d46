// The opening task of a new conversation slot: it restores the
// conversation's session from its dossier, or opens a new one with
// "session/new", and publishes exactly one result into the slot.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "acp/types.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::acp::agent {
class Agent;
struct SessionSlot;
}  // namespace reda_vovu_zira::acp::agent

namespace reda_vovu_zira::acp::agent::opening {

// Starts the task detached on `ex`; it holds `permit` (one of
// the agent's opening permits) until it ends.
void spawn(const boost::asio::any_io_executor& ex, std::shared_ptr<Agent> agent, std::shared_ptr<SessionSlot> slot, std::string key,
           types::OpenOptions options, bool explicit_open, rt::Permit permit);

}  // namespace reda_vovu_zira::acp::agent::opening
