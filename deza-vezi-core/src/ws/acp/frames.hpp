// Installs the handlers of the ACP frames into the frame router's table: the
// agent listing, catalog, management and profile frames, the conversation
// turn frames, the session and settings frames, and the turn state and
// acknowledgement frames.
#pragma once

#include "ws/acp/list.hpp"

namespace reda_vovu_zira::ws::acp {

// `rows` gives the status rows of the running and failed agents for "acp_list".
void install_config_frames(turn::StatusRows rows);

}  // namespace reda_vovu_zira::ws::acp
