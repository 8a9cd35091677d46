// The configuration of a session loaded back: what the "session/load" answer
// reports, else what was stored for it.
#pragma once

#include "acp/session/config.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::agent::settings {

// Member by member: the answer's "configOptions" and "modes" when present
// and not null, else the stored ones.
session::SessionConfig resumed_config(const json::Json& answer, const session::SessionConfig& stored);

}  // namespace reda_vovu_zira::acp::agent::settings
