// An async read/write lock that favours a waiting writer: once a writer waits,
// new readers queue behind it (try_read fails), so writers are never starved.
// Waiters are served in arrival order; consecutive readers are admitted together.
// Owned guards keep the lock alive; cancellation never leaves it held or stuck.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
struct RwState;
}

// Shared access; dropping it (or unlock()) releases it. Move-only.
class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
  ReadGuard(ReadGuard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return st_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<detail::RwState> st_;
};

// Exclusive access; dropping it (or unlock()) releases it. Move-only.
class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
  WriteGuard(WriteGuard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return st_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<detail::RwState> st_;
};

// Copies share one lock. Thread-safe.
class RwLock {
 public:
  RwLock();

  [[nodiscard]] asio::awaitable<ReadGuard> read() const;
  [[nodiscard]] asio::awaitable<WriteGuard> write() const;
  // Fails while a writer holds the lock or anyone (in particular a writer) waits.
  [[nodiscard]] std::optional<ReadGuard> try_read() const;
  // Fails while anyone holds the lock or waits for it.
  [[nodiscard]] std::optional<WriteGuard> try_write() const;

  [[nodiscard]] std::size_t readers() const;  // holding shared access now
  [[nodiscard]] bool writer_holds() const;
  [[nodiscard]] bool writer_waiting() const;

 private:
  std::shared_ptr<detail::RwState> st_;
};

}  // namespace reda_vovu_zira::rt
