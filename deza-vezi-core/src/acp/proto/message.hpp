// What one JSON-RPC frame from an agent asks of the node: a request to route,
// a notification for the handler, a response to one of the node's own
// requests, or nothing to act on. The connection task reads every frame
// through this before it routes, notifies or completes anything.
#pragma once

#include <cstdint>
#include <string>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::proto {

struct Message {
  enum class Kind {
    ignored,       // not an object, or neither a textual "method" nor a usable "id"
    request,       // a textual "method" and a non-null "id"
    notification,  // a textual "method" and no (or a null) "id"
    response,      // no textual "method", an integer "id" the node could have sent
  };
  Kind kind = Kind::ignored;
  json::Json id;                        // request: the agent's id, never null
  std::string method;                   // request, notification
  json::Json params;                    // request, notification: null when absent
  std::int64_t response_to = 0;         // response: the id of the node's request
  Result<json::Json> reply{json::Json()};  // response: "result", the "error" as text, or null
};

// Reads one parsed frame, taking its members out of `frame`.
Message classify(json::Json& frame);

}  // namespace reda_vovu_zira::acp::proto
