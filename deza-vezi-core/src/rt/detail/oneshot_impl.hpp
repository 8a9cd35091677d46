// Template bodies of rt/oneshot.hpp.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <mutex>

namespace reda_vovu_zira::rt {
namespace detail {

// State shared by one sender and one receiver. sent and taken record progress, and the alive flags
// record which handle still exists.
template <typename T>
struct OneShotState : std::enable_shared_from_this<OneShotState<T>> {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;
  bool taken = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue<void(error_code)> waiters;

  // Wakes every parked recv; each one re-checks the value and over() itself.
  void wake_all(Pending& ready) {
    for (auto& e : waiters.take_all()) ready.add(std::move(e.waiter), error_code{});
  }
  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = waiters.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }
  // Nothing more will arrive.
  bool over() const { return taken || (!sent && !sender_alive); }
};

}  // namespace detail

template <typename T>
OneShotSender<T>& OneShotSender<T>::operator=(OneShotSender&& o) noexcept {
  if (this != &o) {
    // The previous state is moved into `old`, so its destructor marks that sender gone after the
    // swap.
    OneShotSender old(std::move(*this));
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

template <typename T>
OneShotSender<T>::~OneShotSender() {
  if (!st_) return;
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  st_->sender_alive = false;
  st_->wake_all(ready);
}

// Only the first send to a live receiver succeeds. A second send, or a send after the receiver is
// gone, returns false and the value is dropped.
template <typename T>
bool OneShotSender<T>::send(T value) {
  if (!st_) return false;
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  if (!st_->receiver_alive || st_->sent) return false;
  st_->value.emplace(std::move(value));
  st_->sent = true;
  st_->wake_all(ready);
  return true;
}

template <typename T>
bool OneShotSender<T>::is_closed() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return !st_->receiver_alive;
}

template <typename T>
OneShotReceiver<T>& OneShotReceiver<T>::operator=(OneShotReceiver&& o) noexcept {
  if (this != &o) {
    OneShotReceiver old(std::move(*this));
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

template <typename T>
OneShotReceiver<T>::~OneShotReceiver() {
  if (!st_) return;
  std::optional<T> dropped;
  std::lock_guard lk(st_->mu);
  st_->receiver_alive = false;
  dropped.swap(st_->value);
}

// Marks taken, so closed() and later recv calls report that nothing more will come.
template <typename T>
std::optional<T> OneShotReceiver<T>::try_recv() {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->mu);
  if (!st_->value) return std::nullopt;
  st_->taken = true;
  return std::exchange(st_->value, std::nullopt);
}

template <typename T>
bool OneShotReceiver<T>::closed() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->over();
}

template <typename T>
asio::awaitable<std::optional<T>> OneShotReceiver<T>::recv() {
  // A local copy keeps the state alive across suspensions even if the handle is moved meanwhile.
  auto st = st_;
  if (!st) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->value) {
        st->taken = true;
        co_return std::exchange(st->value, std::nullopt);
      }
      if (st->over()) co_return std::nullopt;
    }
    auto parked = detail::park<void(detail::error_code)>([st](auto handler) {
      detail::Waiter<void(detail::error_code)> w(std::move(handler));
      detail::Pending ready;
      std::lock_guard lk(st->mu);
      // Re-checked under the lock, because send or the sender's destruction may have happened
      // since the check above.
      if (st->value || st->over()) {
        ready.add(std::move(w), detail::error_code{});
        return;
      }
      auto slot = w.slot();
      auto id = st->waiters.push(std::move(w));
      detail::on_cancel(slot, st, &detail::OneShotState<T>::cancel_waiter, id);
    });
    co_await std::move(parked);
    // Woken but cancelled before resuming: leave the value for a later recv.
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  }
}

// Both handles share one state; each handle's destructor clears its own alive flag.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace reda_vovu_zira::rt
