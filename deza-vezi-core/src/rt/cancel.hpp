// CancelToken: a cancel signal that any number of waiters can watch, with
// child tokens (cancelled with their parent, or on their own), and with_cancel
// to race any operation against it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "rt/detail/wait_queue.hpp"
#include "rt/select.hpp"

namespace reda_vovu_zira::rt {

namespace detail {
struct CancelState;
}

// Copies share one signal. Thread-safe.
class CancelToken {
 public:
  CancelToken();  // a fresh token, not cancelled

  // Cancels this token and its children; wakes every waiter. Idempotent.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is).
  [[nodiscard]] asio::awaitable<void> cancelled() const;

  // A token cancelled when this one is (or by its own cancel(), which does not
  // reach the parent).
  [[nodiscard]] CancelToken child() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::CancelState> st_;
};

// A cancel signal that can be lowered again: every token handed out before
// cancel() is cancelled with it, and after reset() the gate hands out fresh
// tokens. Thread-safe.
class CancelGate {
 public:
  [[nodiscard]] CancelToken token() const;
  void cancel() const { token().cancel(); }
  [[nodiscard]] bool cancelled() const { return token().is_cancelled(); }
  // Fresh tokens from now on, if the gate was cancelled.
  void reset();

 private:
  mutable std::mutex mu_;
  CancelToken token_;
};

// The value of `op`, or std::nullopt (false for void) if `token` is cancelled
// first, with `op` cancelled and unwound.
template <typename T>
asio::awaitable<Maybe<T>> with_cancel(asio::awaitable<T> op, const CancelToken& token) {
  if (token.is_cancelled()) co_return Maybe<T>{};  // `op` never starts
  auto r = co_await select(std::move(op), token.cancelled());
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
    co_return std::optional<T>();
  }
}

}  // namespace reda_vovu_zira::rt
