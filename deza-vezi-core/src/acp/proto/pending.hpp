// The calling side of one agent connection: the table of requests that wait
// for their response, how a response completes one, how the end of the
// connection fails every one of them with the text that ended it, and the
// `Response` a caller waits on (dropping it abandons the request).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "acp/proto/limits.hpp"
#include "json.hpp"
#include "result.hpp"
#include "rt/cancel.hpp"
#include "rt/oneshot.hpp"

namespace reda_vovu_zira::acp::proto {

namespace asio = boost::asio;

// The text of a connection that ended without a more precise reason.
inline constexpr std::string_view kProcessEnded = "the ACP agent process ended";

// What a request's reply slot carries: the response's result, or an error text.
using Reply = Result<json::Json>;

// Shared by the Peer, its Responses and its connection task; every field is
// read and written under `mu` (see lock_pending).
struct PendingState {
  explicit PendingState(Limits l) : limits(l) {}

  const Limits limits;
  std::mutex mu;
  // The text that ended the connection; set once, never replaced.
  std::optional<std::string> failure;
  bool ended = false;
  // Fires once when the connection ends (a late waiter returns at once).
  rt::CancelToken ended_signal;
  // Request id -> the sending side of its reply slot.
  std::unordered_map<std::int64_t, rt::OneShotSender<Reply>> requests;
};

// The table under its lock. Hold it only for steps that never wait.
[[nodiscard]] std::unique_lock<std::mutex> lock_pending(PendingState& state);

// Ends the connection with `text`: the first text stays; every waiting
// request fails with its own copy of it. Later calls change nothing.
void terminate_with(PendingState& state, std::string text);

// Hands the reply to the request `id` (removing its entry); a reply for an id
// nobody waits for is dropped.
void complete(PendingState& state, std::int64_t id, Reply reply);

// Removes one request's entry when dropped (if it is still there).
class RequestGuard {
 public:
  RequestGuard() = default;
  RequestGuard(std::shared_ptr<PendingState> state, std::int64_t id) : state_(std::move(state)), id_(id) {}
  RequestGuard(RequestGuard&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  RequestGuard& operator=(RequestGuard&& o) noexcept;
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard() { release(); }

  void release() noexcept;
  [[nodiscard]] std::int64_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<PendingState> state_;
  std::int64_t id_ = 0;
};

// The answer-to-be of one sent request. Move-only; do not move it while a
// receive is in progress. Dropping it abandons the request: its entry leaves
// the table and a late response is dropped.
class Response {
 public:
  Response(std::string method, RequestGuard guard, rt::OneShotReceiver<Reply> reply)
      : method_(std::move(method)), guard_(std::move(guard)), reply_(std::move(reply)) {}
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  // Waits for the result (a JSON value) or the error text. Cancellable: a
  // cancelled wait leaves the request waiting.
  asio::awaitable<Result<json::Json>> receive();

  // The same, decoded with T::decode(const Json&) -> Result<T>; a decoding
  // error reads "decode {method} response: {error}".
  template <typename T>
  asio::awaitable<Result<T>> receive_as() {
    auto v = co_await receive();
    if (!v.ok()) co_return std::move(v).take_error();
    auto decoded = T::decode(*v);
    if (!decoded.ok()) co_return fail("decode {} response: {}", method_, decoded.error());
    co_return std::move(decoded).value();
  }

  // The outcome if it has already arrived (without waiting).
  std::optional<Result<json::Json>> try_take();

  [[nodiscard]] const std::string& method() const noexcept { return method_; }
  [[nodiscard]] std::int64_t id() const noexcept { return guard_.id(); }

 private:
  Result<json::Json> settle(std::optional<Reply> got);

  std::string method_;
  RequestGuard guard_;
  rt::OneShotReceiver<Reply> reply_;
};

}  // namespace reda_vovu_zira::acp::proto
