// Timers on the steady clock: sleep, and deadlines around any awaitable. The
// loser of a timeout race is cancelled and has unwound before the result comes back.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "rt/select.hpp"

namespace reda_vovu_zira::rt {

using Clock = std::chrono::steady_clock;

// Suspends the current coroutine for `d` (cancellable).
inline asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

// The value of `op` if it finishes within `d`; std::nullopt (false for void)
// once `d` has passed, with `op` cancelled and unwound.
template <typename T>
asio::awaitable<Maybe<T>> with_timeout(asio::awaitable<T> op, Clock::duration d) {
  auto r = co_await select(std::move(op), sleep(d));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
    co_return std::optional<T>();
  }
}

template <typename T>
asio::awaitable<Maybe<T>> with_deadline(asio::awaitable<T> op, Clock::time_point deadline) {
  auto r = co_await select(std::move(op), sleep_until(deadline));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
    co_return std::optional<T>();
  }
}

}  // namespace reda_vovu_zira::rt
