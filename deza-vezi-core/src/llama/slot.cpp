/*
 * Grants a slot's single semaphore permit to a coroutine, with a bounded queue and a bounded wait.
 * acquire_on counts the caller in before it awaits, and WaitingPlace counts it out on every exit.
 * RequestSlot guards its bounds with a mutex.
 */
#include "llama/slot.hpp"

#include <string>

#include "rt/time.hpp"

namespace reda_vovu_zira::llama {

namespace {
// Lowers the waiting count however the wait ends (a permit, the time limit,
// or the task being destroyed at its await).
struct WaitingPlace {
  std::atomic<std::size_t>& waiting;
  ~WaitingPlace() { waiting.fetch_sub(1); }
};
}  // namespace

boost::asio::awaitable<Result<rt::Permit>> acquire_on(const rt::Semaphore& sem, std::atomic<std::size_t>& waiting,
                                                      std::size_t most_waiters,
                                                      std::chrono::milliseconds longest_wait,
                                                      std::string_view label) {
  const std::string name(label);
  // fetch_add yields the count from before this caller. With most_waiters 4, callers that see 0 to
  // 3 wait, and one that sees 4 undoes its own increment and fails.
  if (waiting.fetch_add(1) >= most_waiters) {
    waiting.fetch_sub(1);
    co_return fail("radi busy: {} queue full", name);
  }
  std::optional<rt::Permit> permit;
  {
    WaitingPlace place{waiting};
    permit = co_await rt::with_timeout(sem.acquire(), longest_wait);
  }
  if (!permit) co_return fail("radi busy: timed out waiting for the {} slot", name);
  co_return std::move(*permit);
}

SlotLimits RequestSlot::limits() const {
  std::lock_guard lk(mu_);
  return limits_;
}

void RequestSlot::set_limits(const SlotLimits& limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
}

boost::asio::awaitable<Result<rt::Permit>> RequestSlot::acquire(std::string_view label) {
  // The bounds are copied once, so a set_limits call during the wait leaves this request's bounds
  // unchanged.
  const SlotLimits l = limits();
  return acquire_on(sem_, waiting_, l.most_waiters, l.longest_wait, label);
}

}  // namespace reda_vovu_zira::llama
