// What one JSON-RPC message from an MCP server is to the client: a request it
// must answer, a notification, a response to one of its own requests (with
// the result, or the server's error as text), or something JSON-RPC does not
// allow. The client's reading task reads every line through this.
#pragma once

#include <cstdint>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::mcp {

struct Incoming {
  enum class Kind {
    invalid,       // answered with -32600 "Invalid request" (id null)
    request,       // answered: a "ping" with {}, anything else with -32601 "Method not found"
    notification,  // needs nothing
    response,      // completes the request `response_to`
    stray,         // a response whose id the client never sends (not an integer)
  };
  Kind kind = Kind::invalid;
  json::Json id;                           // request
  bool ping = false;                       // request
  std::int64_t response_to = 0;            // response
  Result<json::Json> reply{json::Json()};  // response: "result", or "MCP error {code}: {message}"
};

// Reads one parsed message, taking the result out of `msg`.
Incoming classify(json::Json& msg);

}  // namespace reda_vovu_zira::mcp
