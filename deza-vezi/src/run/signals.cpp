#include "run/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "rt/cancel.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

struct SignalWatch::State {
  explicit State(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
  rt::CancelToken arrived;
};

Result<SignalWatch> SignalWatch::watch(const asio::any_io_executor& ex, int signo) {
  auto st = std::make_shared<State>(ex);
  boost::system::error_code ec;
  st->set.add(signo, ec);
  if (ec) return fail(ec.message());
  auto task = rt::spawn(
      ex,
      [st]() -> asio::awaitable<void> {
        co_await st->set.async_wait(asio::use_awaitable);
        st->arrived.cancel();
      },
      "signal watch");
  return SignalWatch(std::move(st), std::move(task));
}

SignalWatch::~SignalWatch() = default;

asio::awaitable<void> SignalWatch::recv() const { return state_->arrived.cancelled(); }

bool SignalWatch::arrived() const { return state_->arrived.is_cancelled(); }

Result<Terminate> Terminate::watch(const asio::any_io_executor& ex) {
  auto w = SignalWatch::watch(ex, SIGTERM);
  if (!w) return fail("watch SIGTERM: {}", w.error());
  return Terminate(std::move(w).value());
}

Result<CtrlC> CtrlC::watch(const asio::any_io_executor& ex) {
  auto w = SignalWatch::watch(ex, SIGINT);
  if (!w) return fail("watch Ctrl-C: {}", w.error());
  return CtrlC(std::move(w).value());
}

}  // namespace deza_vezi::run
