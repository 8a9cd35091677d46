// The stop signals of a running node. A watcher installs its listener once and
// keeps it until it is dropped, so a signal that arrives while the node is busy
// (a reconciliation, the shutdown itself) is kept and acted on at the next
// look, and a second one never ends the process with the signal's default
// action.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "result.hpp"
#include "rt/task.hpp"

namespace deza_vezi::run {

namespace asio = boost::asio;

// Watches one signal number from installation until it is dropped.
class SignalWatch {
 public:
  // Installs the listener; the system's reason when it cannot. `on_arrival`
  // runs once, on a worker thread, as soon as the signal first arrives.
  static reda_vovu_zira::Result<SignalWatch> watch(const asio::any_io_executor& ex, int signo,
                                                   std::function<void()> on_arrival = {});

  // Completes once the signal has arrived (at once when it already has).
  [[nodiscard]] asio::awaitable<void> recv() const;
  // Whether the signal has arrived.
  [[nodiscard]] bool arrived() const;

  SignalWatch(SignalWatch&&) noexcept = default;
  SignalWatch& operator=(SignalWatch&&) noexcept = default;
  ~SignalWatch();

 private:
  struct State;
  SignalWatch(std::shared_ptr<State> state, reda_vovu_zira::rt::Task task)
      : state_(std::move(state)), task_(std::move(task)) {}
  std::shared_ptr<State> state_;
  reda_vovu_zira::rt::ScopedTask task_;
};

// SIGTERM: the way a service manager or `deza-vezi stop` ends the node.
class Terminate {
 public:
  // "watch SIGTERM: {}" with the system's reason when the listener cannot be installed.
  static reda_vovu_zira::Result<Terminate> watch(const asio::any_io_executor& ex,
                                                 std::function<void()> on_arrival = {});
  [[nodiscard]] asio::awaitable<void> recv() const { return watch_.recv(); }
  [[nodiscard]] bool arrived() const { return watch_.arrived(); }

 private:
  explicit Terminate(SignalWatch w) : watch_(std::move(w)) {}
  SignalWatch watch_;
};

// The three signals that end a node, watched from start-up until the run
// returns: Ctrl-C (SIGINT), SIGTERM, and SIGHUP (the terminal closed), which
// is handled like SIGTERM.
class StopSignals {
 public:
  enum class Which { ctrl_c, terminate, hangup };

  // Installs the three listeners. `on_first` runs once, on a worker thread, as
  // soon as the first of them arrives (also while the run is busy elsewhere).
  // Errors: "watch SIGTERM: {}", "watch Ctrl-C: {}", "watch SIGHUP: {}".
  static reda_vovu_zira::Result<StopSignals> watch(const asio::any_io_executor& ex,
                                                   std::function<void()> on_first = {});

  // Ctrl-C has arrived.
  [[nodiscard]] bool ctrl_c() const { return ctrl_c_.arrived(); }
  [[nodiscard]] asio::awaitable<void> recv_ctrl_c() const { return ctrl_c_.recv(); }
  // SIGTERM or SIGHUP has arrived.
  [[nodiscard]] bool terminate() const;
  [[nodiscard]] asio::awaitable<void> recv_terminate() const;
  // Any of the three has arrived.
  [[nodiscard]] bool arrived() const { return ctrl_c() || terminate(); }
  // The first to arrive, when one has.
  [[nodiscard]] std::optional<Which> first() const;

 private:
  struct Shared;
  StopSignals(std::shared_ptr<Shared> shared, SignalWatch ctrl_c, Terminate term, SignalWatch hangup)
      : shared_(std::move(shared)), ctrl_c_(std::move(ctrl_c)), term_(std::move(term)), hangup_(std::move(hangup)) {}
  std::shared_ptr<Shared> shared_;
  SignalWatch ctrl_c_;
  Terminate term_;
  SignalWatch hangup_;
};

}  // namespace deza_vezi::run
