// Watch: a cell holding the latest value and a version. Receivers wait for a
// newer version with changed(); a receiver made late (subscribe()) sees the
// latest value at once. Senders are counted: when every sender is gone,
// waiting receivers learn it (changed() yields false).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
template <typename T>
struct WatchState;
}

template <typename T>
class WatchReceiver;

// Writes the value. Copies count as further senders. Thread-safe.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st);
  WatchSender(const WatchSender& o);
  WatchSender(WatchSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  WatchSender& operator=(const WatchSender& o);
  WatchSender& operator=(WatchSender&& o) noexcept;
  ~WatchSender();

  // Stores a new value, bumps the version and wakes every waiting receiver.
  void send(T value) const;
  // Changes the value in place under the cell's lock, then as send().
  template <typename F>
  void send_modify(F&& fn) const;
  // A copy of the current value.
  [[nodiscard]] T borrow() const;
  [[nodiscard]] std::uint64_t version() const;
  // A new receiver that has seen the current version.
  [[nodiscard]] WatchReceiver<T> subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

// Reads the value and waits for changes. Copies keep their own "seen" version.
// One receiver object is used by one coroutine at a time.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen);
  WatchReceiver(const WatchReceiver& o);
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o);
  WatchReceiver& operator=(WatchReceiver&& o) noexcept;
  ~WatchReceiver();

  // A copy of the latest value (does not mark it seen).
  [[nodiscard]] T borrow() const;
  // A copy of the latest value, marked seen.
  [[nodiscard]] T borrow_and_update();
  // Whether a version newer than the last seen one exists.
  [[nodiscard]] bool has_changed() const;
  // Waits for a version newer than the last seen one and marks it seen: true.
  // false once every sender is gone and nothing newer is left. Cancellable.
  [[nodiscard]] asio::awaitable<bool> changed();
  // Every sender is gone.
  [[nodiscard]] bool closed() const;

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

// A new cell holding `initial` (version 0), with one sender and one receiver.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// Names grouped for readers: Watch<T>::Sender, Watch<T>::Receiver, Watch<T>::make(v).
template <typename T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> make(T initial) { return watch<T>(std::move(initial)); }
};

}  // namespace reda_vovu_zira::rt

#include "rt/detail/watch_impl.hpp"
