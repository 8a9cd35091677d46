/*
 * Holds one process-wide Options behind a mutex; readers get a copy, so a later set_options leaves
 * running tasks unchanged.
 */
#include "ws/client/options.hpp"

#include <mutex>

namespace reda_vovu_zira::ws::client {

namespace {
std::mutex& options_mutex() {
  static std::mutex mu;
  return mu;
}
Options& current_options() {
  static Options o;
  return o;
}
}  // namespace

Options options() {
  std::lock_guard lk(options_mutex());
  return current_options();
}

void set_options(Options options) {
  std::lock_guard lk(options_mutex());
  current_options() = std::move(options);
}

}  // namespace reda_vovu_zira::ws::client
