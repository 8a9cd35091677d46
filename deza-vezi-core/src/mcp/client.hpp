// Our MCP client: a service task that reads JSON-RPC messages from a
// transport, matches responses to requests, answers the server's own requests
// with the default client handler (ping answered, anything else "Method not
// found"), and closes the transport exactly once when it ends. Peers send
// requests through the shared client state.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json.hpp"
#include "mcp/transport.hpp"
#include "result.hpp"
#include "rt/cancel.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::mcp {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr std::string_view kClientName = "deza-vezi";

struct ClientLimits {
  // Bound on the initialize exchange (the server's answer to "initialize").
  std::chrono::milliseconds initialize{30'000};
};

namespace detail {
struct ClientState;
}

// Sends requests to one server. Copies share the connection.
class Peer {
 public:
  Peer() = default;
  explicit Peer(std::shared_ptr<detail::ClientState> st) : st_(std::move(st)) {}

  // Sends one request and waits for its answer: the "result" value, or
  // "MCP error {code}: {message}" for an error answer, or "connection closed"
  // when the service ends first. Cancelling the wait forgets the request.
  asio::awaitable<Result<json::Json>> request(std::string_view method, json::Json params) const;
  // The same, bounded: nothing once `bound` has passed without an answer (the
  // request is forgotten then). The bounded requests of a peer share one
  // timer, so an answer in time costs no timer of its own.
  asio::awaitable<std::optional<Result<json::Json>>> request_within(std::string_view method, json::Json params,
                                                                    std::chrono::steady_clock::duration bound) const;
  // Sends one notification.
  Status notify(std::string_view method, json::Json params) const;

  // The server's answer to "initialize".
  [[nodiscard]] const json::Json& server_info() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  asio::awaitable<std::optional<Result<json::Json>>> send_and_wait(
      std::string_view method, json::Json params, std::optional<std::chrono::steady_clock::duration> bound) const;

  std::shared_ptr<detail::ClientState> st_;
};

// A started client service: its task, its cancel token and its peer.
// Dropping it cancels the service unless disarm() was called.
class RunningService {
 public:
  RunningService(rt::Task task, rt::CancelToken cancel, Peer peer)
      : task_(std::move(task)), cancel_(std::move(cancel)), peer_(std::move(peer)) {}
  RunningService(RunningService&& o) noexcept
      : task_(std::move(o.task_)), cancel_(o.cancel_), peer_(std::move(o.peer_)), armed_(std::exchange(o.armed_, false)) {}
  RunningService& operator=(RunningService&&) = delete;
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  ~RunningService() {
    if (armed_) cancel_.cancel();
  }

  [[nodiscard]] const Peer& peer() const { return peer_; }
  [[nodiscard]] const rt::Task& task() const { return task_; }
  [[nodiscard]] const rt::CancelToken& cancel_token() const { return cancel_; }
  void disarm() { armed_ = false; }
  // Cancels the service and waits for its task: the transport has been closed
  // when this returns. Tells how the task ended.
  asio::awaitable<rt::TaskEnd> cancel();

 private:
  rt::Task task_;
  rt::CancelToken cancel_;
  Peer peer_;
  bool armed_ = true;
};

// Starts the service on `transport` and runs the start-up: "initialize" (our
// protocol version, empty capabilities, our name and version), then
// "notifications/initialized". Errors: the initialize request's own error, or
// "initialize timed out" after limits.initialize. A failed start-up cancels
// the service, which closes the transport in the background.
asio::awaitable<Result<RunningService>> start_client(std::unique_ptr<Transport> transport, rt::CancelToken cancel,
                                                    ClientLimits limits = {});

}  // namespace reda_vovu_zira::mcp
