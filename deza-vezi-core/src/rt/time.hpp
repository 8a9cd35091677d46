// Timers on the steady clock: sleep, and deadlines around any awaitable. The
// loser of a timeout race is cancelled and has unwound before the result
// comes back; an operation that finishes in time throws nothing to stop its timer.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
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

namespace detail {

// Races `op` against `timer`. The timer waits without a coroutine of its own
// and reports its cancellation as an error code, so an operation that wins
// costs no exception: only the loser of a timeout (the operation) unwinds
// by operation_aborted.
template <typename T>
asio::awaitable<Maybe<T>> race_timer(asio::awaitable<T> op, asio::steady_timer& timer) {
  auto ex = co_await asio::this_coro::executor;
  // Every temporary is gone before the co_await (see detail::park).
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, select_branch(std::move(op)), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto all = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto results = co_await std::move(all);
  const bool finished = std::get<0>(results)[0] == 0;
  // The timer stopped without expiring: the wait itself was cancelled from
  // outside (an aborted task), which ends it as any cancelled wait does.
  if (!finished && std::get<3>(results)) throw boost::system::system_error(std::get<3>(results));
  if constexpr (std::is_void_v<T>) {
    if (finished && std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
    co_return finished;
  } else {
    if (!finished) co_return std::optional<T>();
    if (auto& ep = std::get<1>(results)) std::rethrow_exception(ep);
    co_return std::optional<T>(std::move(*std::get<2>(results)));
  }
}

}  // namespace detail

// The value of `op` if it finishes within `d`; std::nullopt (false for void)
// once `d` has passed, with `op` cancelled and unwound. An exception of `op`
// that finishes in time is rethrown.
template <typename T>
asio::awaitable<Maybe<T>> with_timeout(asio::awaitable<T> op, Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_return co_await detail::race_timer(std::move(op), timer);
}

template <typename T>
asio::awaitable<Maybe<T>> with_deadline(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_return co_await detail::race_timer(std::move(op), timer);
}

}  // namespace reda_vovu_zira::rt
