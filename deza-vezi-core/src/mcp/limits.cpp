/*
 * A process-wide Limits behind a mutex; each read returns a consistent copy.
 */
#include "mcp/limits.hpp"

#include <mutex>

namespace reda_vovu_zira::mcp {

namespace {
std::mutex mu;
Limits current;
}  // namespace

Limits limits() {
  std::lock_guard lk(mu);
  return current;
}

void set_limits(const Limits& l) {
  std::lock_guard lk(mu);
  current = l;
}

}  // namespace reda_vovu_zira::mcp
