// For a command that runs its own inference servers (`chat`, `decide`):
// Ctrl-C (SIGINT), SIGTERM and SIGHUP stop every server of this process
// first, then end the process with 128 + the signal's number (130, 143, 129).
// Without the watch the signal's default action would leave the servers,
// which run in process groups of their own, behind.
#pragma once

#include <thread>

namespace deza_vezi::models {

class StopSignals {
 public:
  // Installs the three handlers and the thread that acts on them.
  StopSignals();
  // Puts the previous handlers back. While a signal is being acted on, waits
  // for the process to end instead, so nothing more is printed.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether a stop signal has arrived (the command's failure that follows it
  // is the signal's doing, not worth reporting).
  static bool stopping();
  // Waits for the process to end when a stop signal has arrived; returns at once otherwise.
  static void settle();

 private:
  std::thread watcher_;
  bool installed_ = false;
};

}  // namespace deza_vezi::models
