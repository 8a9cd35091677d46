// Whether this process serves the service (the node run for Zolt) or the
// local command line, and what that means for agents.
#pragma once

#include <string_view>

namespace reda_vovu_zira::acp {

// Marks this process as the node serving the service. Set once, never cleared.
void serve_for_zolt();
// "zolt" once serve_for_zolt ran, else "cli" (DEZA_VEZI_ACP_SOURCE of agents).
std::string_view source();
// True while the process does not serve the service (the command line).
bool audience();
// Whether an agent's error text says that it needs a login.
bool login_required(std::string_view error);

}  // namespace reda_vovu_zira::acp
