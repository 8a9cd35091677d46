// Running one request on a local MCP server with a time limit, and the stop of
// one server instance (the generation a caller saw) after a time-out. Also the
// node's handle on the running protected browser driver with its private value
// channel: one compact JSON line per feed, written whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "mcp/client.hpp"
#include "mcp/generation.hpp"
#include "mcp/registry.hpp"
#include "result.hpp"

namespace reda_vovu_zira::mcp::execution {

inline constexpr std::string_view kUnavailable = "MCP tool executor is unavailable";

struct OrdinaryPeer {
  Peer peer;
  std::shared_ptr<generation::Generation> generation;
};

// The client handle and generation of a running ordinary server, or
// "MCP tool executor is unavailable" (unknown id or a protected browser driver).
asio::awaitable<Result<OrdinaryPeer>> ordinary_peer(std::string id);
// The same at once, without a wait: none while the registry is held (a start
// or stop of a server), when the caller waits with ordinary_peer instead.
std::optional<Result<OrdinaryPeer>> ordinary_peer_now(const std::string& id);

// Sends one request through `peer` and waits at most Limits::call for its
// answer. The label of its errors is "{verb} '{subject}'", made only for an
// error. On time-out the instance is stopped first, then "{label}: timed out
// after {n}s"; a failed request is "{label}: {error}" and stops nothing.
asio::awaitable<Result<json::Json>> bounded_call(std::string id, OrdinaryPeer target, std::string_view verb,
                                                 std::string subject, std::string_view method, json::Json params);

// Removes the server from the registry when it still runs `gen`, then waits,
// without a deadline, until `gen` has stopped.
asio::awaitable<void> stop_instance(std::string id, std::shared_ptr<generation::Generation> gen);

class ProtectedBrowserPeer {
 public:
  // The running driver of server `id`: "protected browser is not running",
  // or "private browser channel is unavailable" when it has no private pipe.
  static asio::awaitable<Result<ProtectedBrowserPeer>> lookup(std::string id);

  // Writes {"session":..,"values":{..}} and a newline to the private pipe, on
  // the blocking pool. Errors: "invalid private browser values", "private
  // browser channel failed", "private browser channel stopped".
  asio::awaitable<Status> feed(std::string session, json::Json values) const;
  // stop_instance with this peer's id and generation.
  asio::awaitable<void> stop() const;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const Peer& peer() const { return peer_; }
  [[nodiscard]] const std::shared_ptr<generation::Generation>& generation() const { return generation_; }

 private:
  std::string id_;
  std::shared_ptr<PrivatePipe> pipe_;
  Peer peer_;
  std::shared_ptr<generation::Generation> generation_;
};

// The private channel's line for one feed (exposed for tests): compact JSON
// with "session" then "values", and a newline.
Result<std::string> feed_line(std::string_view session, const json::Json& values);

}  // namespace reda_vovu_zira::mcp::execution
