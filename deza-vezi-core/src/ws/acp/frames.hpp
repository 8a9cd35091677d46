// Installs the handlers of the agent listing, catalog, management and
// profile frames into the frame router's table.
#pragma once

#include "ws/acp/list.hpp"

namespace reda_vovu_zira::ws::acp {

// `rows` gives the status rows of the running and failed agents for "acp_list".
void install_config_frames(turn::StatusRows rows);

}  // namespace reda_vovu_zira::ws::acp
