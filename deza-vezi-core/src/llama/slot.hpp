// Request slots: one request at a time per kind of server, a bounded number
// of waiters behind it (first come, first served) and a bounded wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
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

}  // namespace reda_vovu_zira::llama
