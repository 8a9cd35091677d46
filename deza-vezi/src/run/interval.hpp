// A periodic tick for the main loop. The first tick is due at once; a tick
// that comes late fires once and the schedule moves on from then (missed
// ticks are skipped, never fired back to back). Waiting for a tick does not
// use it up: the loop takes it with consume() once it acts on it, so a wait
// that loses a race with another event loses nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>

#include "rt/time.hpp"

namespace deza_vezi::run {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}

  [[nodiscard]] bool due() const { return Clock::now() >= next_; }

  // Completes when the next tick is due (at once when it already is).
  [[nodiscard]] boost::asio::awaitable<void> ready() const { return reda_vovu_zira::rt::sleep_until(next_); }

  // Takes the due tick: the next one is one period later, or one period from
  // now when the loop has fallen behind.
  void consume() {
    const auto now = Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

  // Makes the next tick due no later than `at`.
  void bring_forward(Clock::time_point at) { next_ = std::min(next_, at); }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace deza_vezi::run
