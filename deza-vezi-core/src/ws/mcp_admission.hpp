// The admission rules of the MCP request table of one presence connection,
// apart from the tasks it runs: which messages are requests to run, which
// cancel one, and which are refused or ignored.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace reda_vovu_zira::ws::mcp_requests {

struct Limits {
  std::size_t max_in_flight = 32;  // request tasks per connection, finished ones until reaped
  std::size_t max_id_bytes = 256;  // longest admissible text id
};

inline constexpr int kTooManyCode = -32000;
inline constexpr std::string_view kTooMany = "too many active MCP requests";

// The key of an in-flight request: the JSON text of an integer id or of a
// text id of at most Limits::max_id_bytes bytes; nothing for any other id.
std::optional<std::string> request_key(const json::Json& id, const Limits& limits = {});

// What the table does with one message.
struct Admission {
  enum class Kind {
    ignore,  // not an object, no usable id, a repeated id, or a cancellation of nothing usable
    cancel,  // "notifications/cancelled": abort the request under `key`, if it is in flight
    refuse,  // a request over the in-flight limit: answered with too_many(id)
    run,     // a request to run under `key`
  };
  Kind kind = Kind::ignore;
  std::string key;
};

// `held` tells whether a request with that key is in flight; `tasks` is the
// number of request tasks the table holds.
Admission admit(const json::Json& message, const std::function<bool(const std::string&)>& held, std::size_t tasks,
                const Limits& limits);

// The JSON-RPC error response that refuses the request `id` over the limit.
json::Json too_many(const json::Json& id);

}  // namespace reda_vovu_zira::ws::mcp_requests
