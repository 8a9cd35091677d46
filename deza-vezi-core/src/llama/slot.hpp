// Request slots: one request at a time per kind of server, a bounded number
// of waiters behind it (first come, first served) and a bounded wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "result.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::llama {

struct SlotLimits {
  std::size_t most_waiters = 4;
  std::chrono::milliseconds longest_wait{120'000};
};

// A permit of `sem`, or "radi busy: {label} queue full" at once when
// `most_waiters` already wait, or "radi busy: timed out waiting for the
// {label} slot" after `longest_wait`. A waiter that is abandoned (its task
// cancelled) gives its place back.
boost::asio::awaitable<Result<rt::Permit>> acquire_on(const rt::Semaphore& sem, std::atomic<std::size_t>& waiting,
                                                      std::size_t most_waiters,
                                                      std::chrono::milliseconds longest_wait,
                                                      std::string_view label);

// One kind's request slot: a semaphore of one permit, its waiting count and
// its bounds (process-wide, so tests can shorten them).
class RequestSlot {
 public:
  explicit RequestSlot(SlotLimits defaults) : limits_(defaults) {}
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

  [[nodiscard]] const rt::Semaphore& semaphore() const { return sem_; }
  [[nodiscard]] std::atomic<std::size_t>& waiting() { return waiting_; }
  [[nodiscard]] SlotLimits limits() const;
  void set_limits(const SlotLimits& limits);
  // acquire_on with this slot's semaphore, count and bounds.
  boost::asio::awaitable<Result<rt::Permit>> acquire(std::string_view label);

 private:
  rt::Semaphore sem_{1};
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mu_;
  SlotLimits limits_;
};

}  // namespace reda_vovu_zira::llama
