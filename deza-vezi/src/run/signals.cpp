/*
 * Each watch puts a listener for one signal number into shared state, then spawns a task that
 * waits for the first arrival, cancels a token and runs the caller's callback. `recv` and
 * `arrived` only read that token. Both the handle and the task hold the state, so the listener
 * outlives whichever is dropped first. `StopSignals` joins three such watches through `Shared`,
 * which records which signal came first and cancels `terminated` only for SIGTERM or SIGHUP.
 */
#include "run/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>

#include "rt/cancel.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

// Shared between the handle and its waiting task; `arrived` is the token that `recv` and
// `arrived()` read.
struct SignalWatch::State {
  explicit State(const asio::any_io_executor& ex) : set(ex) {}
  // Stays installed after the first arrival: later signals of the same number
  // land here instead of taking their default action.
  asio::signal_set set;
  rt::CancelToken arrived;
};

// A failing `add` returns the system's message before any task is spawned; the lambda captures
// `st`, so the set lives as long as the wait does.
Result<SignalWatch> SignalWatch::watch(const asio::any_io_executor& ex, int signo, std::function<void()> on_arrival) {
  auto st = std::make_shared<State>(ex);
  boost::system::error_code ec;
  st->set.add(signo, ec);
  if (ec) return fail(ec.message());
  auto task = rt::spawn(
      ex,
      [st, on_arrival = std::move(on_arrival)]() -> asio::awaitable<void> {
        co_await st->set.async_wait(asio::use_awaitable);
        // The token is cancelled before the callback runs, so `arrived()` is already true inside
        // `on_arrival`.
        st->arrived.cancel();
        if (on_arrival) on_arrival();
      },
      "signal watch");
  return SignalWatch(std::move(st), std::move(task));
}

SignalWatch::~SignalWatch() = default;

asio::awaitable<void> SignalWatch::recv() const { return state_->arrived.cancelled(); }

bool SignalWatch::arrived() const { return state_->arrived.is_cancelled(); }

Result<Terminate> Terminate::watch(const asio::any_io_executor& ex, std::function<void()> on_arrival) {
  auto w = SignalWatch::watch(ex, SIGTERM, std::move(on_arrival));
  if (!w) return fail("watch SIGTERM: {}", w.error());
  return Terminate(std::move(w).value());
}

struct StopSignals::Shared {
  std::function<void()> on_first;
  std::atomic<int> first{-1};  // a Which, once one has arrived
  rt::CancelToken terminated;  // SIGTERM or SIGHUP

  void arrived(Which which) {
    int none = -1;
    // The compare-exchange stores only the first `Which` and runs `on_first` only for it, even
    // when two signals arrive together. For example, Ctrl-C then SIGTERM leaves `first` at ctrl_c,
    // while SIGTERM still cancels `terminated`.
    if (first.compare_exchange_strong(none, static_cast<int>(which)) && on_first) on_first();
    if (which != Which::ctrl_c) terminated.cancel();
  }
};

Result<StopSignals> StopSignals::watch(const asio::any_io_executor& ex, std::function<void()> on_first) {
  auto shared = std::make_shared<Shared>();
  shared->on_first = std::move(on_first);
  auto term = Terminate::watch(ex, [shared] { shared->arrived(Which::terminate); });
  // Passed on unchanged because `Terminate::watch` already prefixes "watch SIGTERM:".
  if (!term) return std::move(term).take_error();
  auto ctrl_c = SignalWatch::watch(ex, SIGINT, [shared] { shared->arrived(Which::ctrl_c); });
  if (!ctrl_c) return fail("watch Ctrl-C: {}", ctrl_c.error());
  auto hangup = SignalWatch::watch(ex, SIGHUP, [shared] { shared->arrived(Which::hangup); });
  if (!hangup) return fail("watch SIGHUP: {}", hangup.error());
  return StopSignals(std::move(shared), std::move(ctrl_c).value(), std::move(term).value(), std::move(hangup).value());
}

bool StopSignals::terminate() const { return shared_->terminated.is_cancelled(); }

asio::awaitable<void> StopSignals::recv_terminate() const { return shared_->terminated.cancelled(); }

std::optional<StopSignals::Which> StopSignals::first() const {
  const int f = shared_->first.load();
  // -1 is the initial value, meaning nothing has arrived yet.
  if (f < 0) return std::nullopt;
  return static_cast<Which>(f);
}

}  // namespace deza_vezi::run
