// The time bounds of the local MCP servers, in one place so tests can shorten them.
#pragma once

#include <chrono>

#include "mcp/client.hpp"
#include "mcp/transport.hpp"

namespace reda_vovu_zira::mcp {

struct Limits {
  std::chrono::milliseconds stop_wait{3'000};  // a registry stop or shutdown waits this long per server
  std::chrono::milliseconds listing{15'000};   // one tools/list or resources/list request
  std::chrono::milliseconds call{50'000};      // one tools/call or resources/read request
  ClientLimits client{};                       // the initialize exchange
  TransportLimits transport{};                 // line limit, the close's wait for the exit
};

// The bounds in force (the defaults unless set_limits was called).
Limits limits();
// For tests, before any server starts.
void set_limits(const Limits& limits);

}  // namespace reda_vovu_zira::mcp
