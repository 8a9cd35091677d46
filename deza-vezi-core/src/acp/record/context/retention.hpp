// Retention of conversation contexts: the store keeps at most 1024 contexts
// and 16 MiB of dossiers and interruptions, evicting the least recently active
// context that nothing depends on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "acp/record/context.hpp"

namespace reda_vovu_zira::acp::record::context::retention {

struct Limits {
  std::size_t contexts = 1024;
  std::size_t bytes = 16777216;
};

// Agent and conversation pairs with a turn that has not ended (views into the
// entries of the state being changed).
using Busy = std::set<std::pair<std::string_view, std::string_view>>;

// The compact length of the dossier plus that of the interruption, if any.
std::size_t size(const Context& c);

// Sets `touched_ms` of the conversation's context to now; nothing without one.
void touch(Contexts& list, std::string_view agent, std::string_view conversation);

// The eviction candidate: not the context being saved, not busy, without an
// interruption or a claim; the smallest `touched_ms`, the earlier on a tie.
std::optional<std::size_t> least_recent(const Contexts& list, std::string_view agent, std::string_view conversation,
                                        const Busy& busy);

// Sets "briefing" to null in every dossier that has one but no "instance".
void spend_unattributed_briefings(Contexts& list);

}  // namespace reda_vovu_zira::acp::record::context::retention
