// OneShot: one value from one sender to one receiver. The receiver learns when
// the sender was dropped without sending; the sender learns when the receiver is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
template <typename T>
struct OneShotState;
}

// Move-only. Dropping it without send() closes the receiver's side.
template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender();

  // Delivers the value; false (value dropped) if the receiver is gone or a
  // value was already sent.
  bool send(T value);
  // The receiver is gone.
  [[nodiscard]] bool is_closed() const;

 private:
  std::shared_ptr<detail::OneShotState<T>> st_;
};

// Move-only.
template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver();

  // The value, or std::nullopt if the sender was dropped without sending (or
  // the value was already taken). Cancellable; a cancelled wait leaves the
  // value for a later recv.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv();
  // The value if it has arrived.
  [[nodiscard]] std::optional<T> try_recv();
  // The sender is gone without sending, or the value was taken.
  [[nodiscard]] bool closed() const;

 private:
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <typename T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
  static std::pair<Sender, Receiver> make() { return oneshot<T>(); }
};

}  // namespace reda_vovu_zira::rt

#include "rt/detail/oneshot_impl.hpp"
