// One JSON-RPC 2.0 connection with an agent process over its standard
// streams, one compact JSON message per line: the node's requests with their
// numbered ids and pending table, its notifications, and the connection task
// that does all reading and writing and hands the agent's own requests and
// notifications to an `Incoming` handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/proto/incoming.hpp"
#include "acp/proto/io.hpp"
#include "acp/proto/limits.hpp"
#include "acp/proto/outgoing.hpp"
#include "acp/proto/pending.hpp"
#include "json.hpp"
#include "proc/child.hpp"
#include "result.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::proto {

namespace asio = boost::asio;

class Peer {
 public:
  // Starts the connection task on the runtime of `input`'s executor and
  // returns at once. `output` is the agent's standard output (any byte
  // reader), `input` its standard input; each frame must be written within
  // `write_timeout` from the moment the writer takes it from the queue.
  static std::shared_ptr<Peer> with_write_timeout(std::unique_ptr<ByteReader> output, proc::Pipe input,
                                                  std::shared_ptr<Incoming> handler,
                                                  std::chrono::steady_clock::duration write_timeout,
                                                  Limits limits = {});

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // As close().
  ~Peer();

  // Registers a request and queues its frame; never waits for the agent.
  // Errors: the connection's failure text once it ended, "ACP request
  // capacity exceeded" (64 waiting), or enqueue's texts. Every call uses up
  // one id, also when it is refused.
  Result<Response> begin_request(std::string_view method, json::Json params);

  // begin_request, then the wait for its result. The request is started when
  // this is called; the awaitable owns it (dropping it abandons the request).
  asio::awaitable<Result<json::Json>> request(std::string_view method, json::Json params);

  // The same, decoded with T::decode (see Response::receive_as).
  template <typename T>
  asio::awaitable<Result<T>> request_as(std::string_view method, json::Json params) {
    return receive_owned<T>(begin_request(method, std::move(params)));
  }

  // request() bounded by the caller's deadline, counted from now; when it
  // passes (and the response is not there at that check) the result is
  // `expiry_text` and the request is abandoned.
  asio::awaitable<Result<json::Json>> request_within(std::string_view method, json::Json params,
                                                     std::chrono::steady_clock::duration limit,
                                                     std::string expiry_text);

  // Queues a notification (no id, no reply). Error: the failure text of an
  // ended connection, or enqueue's texts.
  Status notify(std::string_view method, json::Json params);

  // The text that ended the connection; nothing while it is live.
  [[nodiscard]] std::optional<std::string> failure() const;
  [[nodiscard]] bool ended() const;

  // Ends the connection with `text` (the first text that ended it stays) and
  // stops the connection task, which closes the agent's input.
  void fail(std::string text);
  // fail("the ACP agent process ended").
  void close();

  // For callers that queue frames of their own with enqueue().
  [[nodiscard]] const Outgoing& outgoing() const noexcept { return outgoing_; }
  [[nodiscard]] const std::shared_ptr<PendingState>& pending() const noexcept { return pending_; }
  // The connection task (ends soon after the connection ended).
  [[nodiscard]] const rt::Task& task() const noexcept { return task_; }

 private:
  Peer(Outgoing outgoing, std::shared_ptr<PendingState> pending, rt::Task task)
      : outgoing_(std::move(outgoing)), pending_(std::move(pending)), task_(std::move(task)) {}

  template <typename T>
  static asio::awaitable<Result<T>> receive_owned(Result<Response> r) {
    if (!r.ok()) co_return std::move(r).take_error();
    co_return co_await r->template receive_as<T>();
  }

  Outgoing outgoing_;
  std::shared_ptr<PendingState> pending_;
  rt::Task task_;
  std::atomic<std::int64_t> next_id_{1};
};

}  // namespace reda_vovu_zira::acp::proto
