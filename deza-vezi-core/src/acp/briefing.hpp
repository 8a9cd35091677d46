// The briefing: what an agent is told about its situation when the node, not
// a person at a terminal, is its client (that it runs under Zolt, that nobody
// is at the keyboard, how answers reach it, when an idle turn ends) and the
// owner's standing instructions. It travels as an appended system prompt in
// the "_meta" of "session/new" and "session/load", and in front of a
// session's first prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::acp::briefing {

// `audience` is true for the local command line (no situation section);
// `trigger` names an automated run ("webhook", "workflow", "scheduled", ...).
// None when there is no section at all.
std::optional<std::string> compose(bool audience, std::optional<std::string_view> trigger,
                                   std::optional<std::string_view> instructions, std::uint64_t idle_timeout_secs);

// {"systemPrompt": {"append": text}}
json::Json system_prompt_meta(std::string_view text);

// 60 → "1 minute", a multiple of 60 → "{n} minutes", else "{n} seconds".
std::string spelled(std::uint64_t seconds);

}  // namespace reda_vovu_zira::acp::briefing
