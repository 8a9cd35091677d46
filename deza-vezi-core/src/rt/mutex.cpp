/*
 * Implements the async mutex over a shared MutexState: a std::mutex guarding a locked flag and a
 * FIFO wait queue. lock takes the flag at once when it is free, and otherwise parks its handler in
 * the queue and registers cancel_waiter for it. release passes the lock straight to the queue's
 * head, so a newcomer cannot slip in between.
 */
#include "rt/mutex.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

using LockSig = void(error_code, MutexGuard);

struct MutexState : std::enable_shared_from_this<MutexState> {
  std::mutex mu;
  bool locked = false;  // stays set while the lock passes straight to a waiter
  WaitQueue<LockSig> queue;

  void release() {
    Pending ready;  // posted after `lk` is released
    std::lock_guard lk(mu);
    if (queue.empty()) {
      locked = false;
      return;
    }
    ready.add(std::move(queue.pop_front().waiter), error_code{}, MutexGuard(shared_from_this()));
  }

  // If remove finds nothing, release has already handed this waiter the lock; the cancellation
  // check in lock_mutex then drops that guard, which releases the lock.
  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = queue.remove(id))
      ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted), MutexGuard{});
  }
};

namespace {

asio::awaitable<MutexGuard> lock_mutex(std::shared_ptr<MutexState> st) {
  {
    std::lock_guard lk(st->mu);
    if (!st->locked) {
      st->locked = true;
      co_return MutexGuard(st);
    }
  }
  // Checked again under mu because the lock may have been released after the fast path dropped mu
  // and before this callback runs.
  auto parked = park<LockSig>([st](auto handler) {
    Waiter<LockSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (!st->locked) {
      st->locked = true;
      ready.add(std::move(w), error_code{}, MutexGuard(st));
      return;
    }
    auto slot = w.slot();
    auto id = st->queue.push(std::move(w));
    on_cancel(slot, st, &MutexState::cancel_waiter, id);
  });
  auto guard = co_await std::move(parked);
  // Handed the lock but cancelled before resuming: give it back (the guard goes).
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  co_return guard;
}

}  // namespace
}  // namespace detail

void MutexGuard::unlock() noexcept {
  if (auto st = std::exchange(st_, nullptr)) st->release();
}

Mutex::Mutex() : st_(std::make_shared<detail::MutexState>()) {}

asio::awaitable<MutexGuard> Mutex::lock() const { return detail::lock_mutex(st_); }

std::optional<MutexGuard> Mutex::try_lock() const {
  std::lock_guard lk(st_->mu);
  // Checking locked alone is enough: waiters are queued only while it is set, and release keeps it
  // set while any remain.
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return MutexGuard(st_);
}

bool Mutex::is_locked() const {
  std::lock_guard lk(st_->mu);
  return st_->locked;
}

std::size_t Mutex::waiters() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

}  // namespace reda_vovu_zira::rt
