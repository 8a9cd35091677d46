// The activity tracker of one prompt turn: when the agent last showed progress
// (a stamp every update writes, read by the deadline wait when its timer
// fires) and how many permission questions wait for a person (published
// through a watch cell), and `expired`, the wait that ends when the turn has
// been idle too long (never while a person is asked) or has run too long.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "acp/deadlines/timeouts.hpp"
#include "rt/watch.hpp"

namespace reda_vovu_zira::acp::deadlines {

using Clock = std::chrono::steady_clock;

// The published value of an Activity.
struct Snapshot {
  std::uint64_t human_waits = 0;
  Clock::time_point last_activity;
};

class HumanWait;

// Shared by the turn's Control, the client handler and any HumanWait.
class Activity : public std::enable_shared_from_this<Activity> {
 public:
  // A tracker whose last activity is now, with no human wait.
  static std::shared_ptr<Activity> create();

  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // The agent showed progress now. Cheap: a stamp and a count, no wake-up;
  // the deadline wait reads the stamp when its timer fires.
  void touch();
  // `times` touches at once (one stamp), for updates that arrived together.
  void touch(std::uint64_t times);
  // A permission question now waits for a person, until the guard is dropped
  // (which counts as activity again).
  [[nodiscard]] HumanWait human();

  [[nodiscard]] Snapshot snapshot() const;
  // How many changes there were (every touch and human-wait change).
  [[nodiscard]] std::uint64_t version() const;

  // Completes with "hard timeout" once `hard` passed since `started`, or
  // "idle timeout" once `idle` passed since the last activity while no human
  // wait is open; equal deadlines give "hard timeout". Never fails;
  // cancellable.
  boost::asio::awaitable<std::string> expired(Clock::time_point started, Clock::duration idle,
                                              Clock::duration hard) const;
  // The same with the agent's idle and hard limits.
  boost::asio::awaitable<std::string> expired(Clock::time_point started, const Timeouts& timeouts) const {
    return expired(started, timeouts.idle_timeout(), timeouts.hard_timeout());
  }

 private:
  friend class HumanWait;
  Activity();
  void end_human();
  void stamp();
  [[nodiscard]] Clock::time_point last_activity() const;

  // The human waits; publications wake the deadline wait.
  rt::WatchSender<std::uint64_t> tx_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<std::uint64_t> touches_{0};
};

// An open human wait; dropping it closes the wait.
class HumanWait {
 public:
  HumanWait() = default;
  explicit HumanWait(std::shared_ptr<Activity> a) : activity_(std::move(a)) {}
  HumanWait(HumanWait&& o) noexcept = default;
  HumanWait& operator=(HumanWait&& o) noexcept;
  HumanWait(const HumanWait&) = delete;
  HumanWait& operator=(const HumanWait&) = delete;
  ~HumanWait() { close(); }

  void close();

 private:
  std::shared_ptr<Activity> activity_;
};

}  // namespace reda_vovu_zira::acp::deadlines
