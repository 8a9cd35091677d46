// `deza-vezi status [--json]`: gathers the snapshot of one profile (every
// failed check becomes a state, never an error) and prints it as the JSON
// document or the text for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "result.hpp"
#include "status/live.hpp"
#include "status/snapshot.hpp"

namespace deza_vezi::status {

// Gathers and prints. Only an unreadable configuration or device id ends it
// with an error (and nothing on the standard output).
reda_vovu_zira::Status show(bool json);

// The snapshot of the profile now.
reda_vovu_zira::Result<snapshot::Snapshot> take_snapshot();

// The steps of gathering that decide from what was read.

// The pairing state: the token read (an error, none or a token) and the live record.
snapshot::Pairing pairing_of(const reda_vovu_zira::Result<std::optional<std::string>>& token,
                             const std::optional<Live>& live, std::uint64_t now_ms);
// The runtime section from the live record.
snapshot::Runtime runtime_of(const std::optional<Live>& live, std::uint64_t now_ms);
// The running node's ACP agent states, when they may be used: a fresh record that carries them.
std::optional<std::vector<snapshot::LiveAcpAgent>> usable_acp_states(const std::optional<Live>& live,
                                                                     std::uint64_t now_ms);
// One configured ACP agent, read from its table.
snapshot::ConfiguredAcpAgent configured_acp_agent(const config::AcpAgentEntry& entry);

}  // namespace deza_vezi::status
