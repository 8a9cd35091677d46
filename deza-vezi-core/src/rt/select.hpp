// select: race several awaitables; the first to finish wins and every other one
// is cancelled and waited for (its RAII guards have run) before select returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

// The value an awaitable<T> yields in a select: T, or std::monostate for void.
template <typename T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Result of an operation that may have been cut short: std::optional<T>, or
// bool (true = it finished) for void operations.
template <typename T>
using Maybe = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <typename T>
asio::awaitable<std::optional<value_t<T>>> select_branch(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

template <std::size_t I, typename Variant, typename Tuple>
bool select_pick(Tuple& results, std::size_t winner, std::optional<Variant>& out) {
  if (winner != I) return false;
  if (auto& ep = std::get<1 + 2 * I>(results)) std::rethrow_exception(ep);
  out.emplace(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(results)));
  return true;
}

template <typename Variant, typename Tuple, std::size_t... I>
Variant select_result(Tuple& results, std::index_sequence<I...>) {
  std::size_t winner = std::get<0>(results)[0];
  std::optional<Variant> out;
  (select_pick<I, Variant>(results, winner, out) || ...);
  return std::move(*out);
}

}  // namespace detail

// Runs every operation concurrently on the current coroutine's executor and
// returns the value of the first to complete, as a variant whose index is that
// operation's position. If the first to complete threw, select rethrows it.
// The others are cancelled (terminal) and awaited before select returns;
// whatever they yield or throw is discarded.
//
//   auto r = co_await rt::select(rx.recv(), cancel.cancelled(), rt::sleep(5s));
//   if (r.index() == 0) { auto msg = std::get<0>(std::move(r)); ... }
template <typename... T>
requires(sizeof...(T) >= 1) asio::awaitable<std::variant<value_t<T>...>> select(asio::awaitable<T>... ops) {
  auto ex = co_await asio::this_coro::executor;
  // Every temporary is gone before the co_await (see detail::park).
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::select_branch(std::move(ops)), asio::deferred)...);
  auto all = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto results = co_await std::move(all);
  co_return detail::select_result<std::variant<value_t<T>...>>(results, std::index_sequence_for<T...>{});
}

}  // namespace reda_vovu_zira::rt
