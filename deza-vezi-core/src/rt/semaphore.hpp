// An async counting semaphore: FIFO acquisition (a large request at the head
// holds back smaller ones behind it), try_acquire, movable permits that give
// their units back when dropped. Cancellation never loses a permit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
struct SemState;
}

// Units taken from a semaphore; dropping it (or release()) gives them back.
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<detail::SemState> st, std::size_t n) : st_(std::move(st)), n_(n) {}
  Permit(Permit&& o) noexcept : st_(std::exchange(o.st_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::exchange(o.st_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release() noexcept;
  // Keeps the units out of the semaphore for good.
  void forget() noexcept {
    st_.reset();
    n_ = 0;
  }
  [[nodiscard]] std::size_t count() const noexcept { return n_; }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::SemState> st_;
  std::size_t n_ = 0;
};

// Copies share one semaphore. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for `n` units (FIFO). Cancellable.
  [[nodiscard]] asio::awaitable<Permit> acquire(std::size_t n = 1) const;
  // `n` units at once, or nothing if too few are free or anyone waits.
  [[nodiscard]] std::optional<Permit> try_acquire(std::size_t n = 1) const;
  // Adds units (and wakes waiters they satisfy).
  void add_permits(std::size_t n) const;
  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemState> st_;
};

}  // namespace reda_vovu_zira::rt
