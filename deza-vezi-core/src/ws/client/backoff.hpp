// The wait before the next connection attempt: starts at the first delay and
// doubles after each use up to the ceiling.
#pragma once

#include <algorithm>
#include <chrono>

namespace reda_vovu_zira::ws::client {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  explicit Backoff(Duration first = std::chrono::seconds(1), Duration ceiling = std::chrono::seconds(30))
      : first_(first), ceiling_(ceiling), next_(first) {}

  // The delay to wait now; the next one is twice as long, at most the ceiling.
  Duration wait() {
    const Duration now = next_;
    next_ = std::min(now * 2, ceiling_);
    return now;
  }
  // Back to the first delay.
  void reset() { next_ = first_; }
  // Every wait is the ceiling until the next reset.
  void at_ceiling() { next_ = ceiling_; }
  [[nodiscard]] Duration peek() const { return next_; }

 private:
  Duration first_;
  Duration ceiling_;
  Duration next_;
};

}  // namespace reda_vovu_zira::ws::client
