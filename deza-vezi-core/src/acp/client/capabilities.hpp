// What the node declares as an ACP client in "initialize".
#pragma once

#include "json.hpp"

namespace reda_vovu_zira::acp::client {

// Text file reading and writing offered, no terminal, no extension data.
json::Json client_capabilities();

}  // namespace reda_vovu_zira::acp::client
