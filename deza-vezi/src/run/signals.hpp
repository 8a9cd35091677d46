// The stop signals of a running node. A watcher installs its listener once and
// keeps it for the whole run, so a signal that arrives while the main loop is
// busy (a reconciliation) is kept and acted on at the loop's next pass.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "result.hpp"
#include "rt/task.hpp"

namespace deza_vezi::run {

namespace asio = boost::asio;

// Watches one signal number from installation until it is dropped.
class SignalWatch {
 public:
  // Installs the listener; the system's reason when it cannot.
  static reda_vovu_zira::Result<SignalWatch> watch(const asio::any_io_executor& ex, int signo);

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
  static reda_vovu_zira::Result<Terminate> watch(const asio::any_io_executor& ex);
  [[nodiscard]] asio::awaitable<void> recv() const { return watch_.recv(); }
  [[nodiscard]] bool arrived() const { return watch_.arrived(); }

 private:
  explicit Terminate(SignalWatch w) : watch_(std::move(w)) {}
  SignalWatch watch_;
};

// SIGINT: Ctrl-C on the terminal.
class CtrlC {
 public:
  static reda_vovu_zira::Result<CtrlC> watch(const asio::any_io_executor& ex);
  [[nodiscard]] asio::awaitable<void> recv() const { return watch_.recv(); }
  [[nodiscard]] bool arrived() const { return watch_.arrived(); }

 private:
  explicit CtrlC(SignalWatch w) : watch_(std::move(w)) {}
  SignalWatch watch_;
};

}  // namespace deza_vezi::run
