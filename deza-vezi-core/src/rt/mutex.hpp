// An async mutex: FIFO (the lock passes to the longest waiter), owned guards
// that keep the mutex alive, try_lock. A waiter cancelled while queued leaves
// the queue; a lock handed to a waiter that is cancelled before it resumes is
// released again, so cancellation never leaves the mutex held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
struct MutexState;
}

// Holds the lock; dropping it (or unlock()) releases it. Move-only.
class MutexGuard {
 public:
  MutexGuard() = default;  // holds nothing
  explicit MutexGuard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
  MutexGuard(MutexGuard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return st_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<detail::MutexState> st_;
};

// Copies share one mutex. Thread-safe across the io_context's workers.
class Mutex {
 public:
  Mutex();

  // Waits for the lock (FIFO). Cancellable.
  [[nodiscard]] asio::awaitable<MutexGuard> lock() const;
  // The lock at once, or nothing if it is held or anyone is waiting for it.
  [[nodiscard]] std::optional<MutexGuard> try_lock() const;
  [[nodiscard]] bool is_locked() const;
  [[nodiscard]] std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> st_;
};

}  // namespace reda_vovu_zira::rt
