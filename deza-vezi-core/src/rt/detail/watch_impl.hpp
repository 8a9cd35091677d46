// Template bodies of rt/watch.hpp.
#pragma once

#include <boost/asio/this_coro.hpp>

namespace reda_vovu_zira::rt {
namespace detail {

// One shared value with a change counter. Each receiver keeps the version it last saw and compares
// it with this counter to detect changes.
template <typename T>
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;
  // Starts at 0 and rises by one for every send or send_modify, whether or not the value actually
  // differs.
  std::uint64_t version = 0;
  std::size_t senders = 0;
  // Only read by receiver_count(); no one waits on it.
  std::size_t receivers = 0;
  WaitQueue<void(error_code)> waiters;

  void wake_all(Pending& ready) {
    for (auto& e : waiters.take_all()) ready.add(std::move(e.waiter), error_code{});
  }

  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = waiters.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    Pending ready;
    std::lock_guard lk(mu);
    // The last sender leaving wakes every waiter, so changed() returns false.
    if (--senders == 0) wake_all(ready);
  }
  void add_receiver() {
    std::lock_guard lk(mu);
    ++receivers;
  }
  // Nothing waits for the receiver count, so no wake is needed.
  void drop_receiver() {
    std::lock_guard lk(mu);
    --receivers;
  }
};

}  // namespace detail

// ---- WatchSender ----

template <typename T>
WatchSender<T>::WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
  st_->add_sender();
}

template <typename T>
WatchSender<T>::WatchSender(const WatchSender& o) : st_(o.st_) {
  if (st_) st_->add_sender();
}

template <typename T>
WatchSender<T>& WatchSender<T>::operator=(const WatchSender& o) {
  if (this != &o) {
    // Counted before the old state is dropped, as in the channel sender.
    if (o.st_) o.st_->add_sender();
    if (st_) st_->drop_sender();
    st_ = o.st_;
  }
  return *this;
}

template <typename T>
WatchSender<T>& WatchSender<T>::operator=(WatchSender&& o) noexcept {
  if (this != &o) {
    if (st_) st_->drop_sender();
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

template <typename T>
WatchSender<T>::~WatchSender() {
  if (st_) st_->drop_sender();
}

template <typename T>
void WatchSender<T>::send(T value) const {
  detail::Pending ready;
  T old = std::move(value);  // the previous value is destroyed outside the lock
  std::lock_guard lk(st_->mu);
  // The old value ends up in `old`; lk, declared after it, is released before it is destroyed.
  std::swap(old, st_->value);
  ++st_->version;
  st_->wake_all(ready);
}

// fn runs with the lock held, so it must not call back into this watch: std::mutex is not
// recursive. The version is bumped even if fn changes nothing.
template <typename T>
template <typename F>
void WatchSender<T>::send_modify(F&& fn) const {
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  std::forward<F>(fn)(st_->value);
  ++st_->version;
  st_->wake_all(ready);
}

// Returns a copy taken under the lock, and does not change anything a receiver has seen.
template <typename T>
T WatchSender<T>::borrow() const {
  std::lock_guard lk(st_->mu);
  return st_->value;
}

template <typename T>
std::uint64_t WatchSender<T>::version() const {
  std::lock_guard lk(st_->mu);
  return st_->version;
}

// The new receiver starts at the current version, so it only reports later sends. Example: at
// version 3 it gets seen_ 3, and the next send makes version 4 > 3.
template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(st_->mu);
    v = st_->version;
  }
  return WatchReceiver<T>(st_, v);
}

template <typename T>
std::size_t WatchSender<T>::receiver_count() const {
  std::lock_guard lk(st_->mu);
  return st_->receivers;
}

// ---- WatchReceiver ----

template <typename T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
    : st_(std::move(st)), seen_(seen) {
  st_->add_receiver();
}

template <typename T>
WatchReceiver<T>::WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
  if (st_) st_->add_receiver();
}

template <typename T>
WatchReceiver<T>& WatchReceiver<T>::operator=(const WatchReceiver& o) {
  if (this != &o) {
    if (o.st_) o.st_->add_receiver();
    // As in the sender, the new state is counted before the old one is dropped.
    if (st_) st_->drop_receiver();
    st_ = o.st_;
    seen_ = o.seen_;
  }
  return *this;
}

template <typename T>
WatchReceiver<T>& WatchReceiver<T>::operator=(WatchReceiver&& o) noexcept {
  if (this != &o) {
    if (st_) st_->drop_receiver();
    st_ = std::exchange(o.st_, nullptr);
    // The seen version moves over with the state, so the target reports the same changes the
    // source would have.
    seen_ = o.seen_;
  }
  return *this;
}

template <typename T>
WatchReceiver<T>::~WatchReceiver() {
  if (st_) st_->drop_receiver();
}

template <typename T>
T WatchReceiver<T>::borrow() const {
  std::lock_guard lk(st_->mu);
  return st_->value;
}

// Reads the value and marks it seen in one lock, so a send cannot slip in between the two.
template <typename T>
T WatchReceiver<T>::borrow_and_update() {
  std::lock_guard lk(st_->mu);
  seen_ = st_->version;
  return st_->value;
}

template <typename T>
bool WatchReceiver<T>::has_changed() const {
  std::lock_guard lk(st_->mu);
  return st_->version > seen_;
}

template <typename T>
bool WatchReceiver<T>::closed() const {
  std::lock_guard lk(st_->mu);
  return st_->senders == 0;
}

// Several sends between calls collapse into one wake. Example: seen_ 2 and version 5 give one
// true, and seen_ becomes 5.
template <typename T>
asio::awaitable<bool> WatchReceiver<T>::changed() {
  auto st = st_;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->version > seen_) {
        seen_ = st->version;
        co_return true;
      }
      if (st->senders == 0) co_return false;
    }
    // seen_ is captured by value because the park lambda only reads it; seen_ itself is updated
    // only at the loop head.
    auto parked = detail::park<void(detail::error_code)>([st, seen = seen_](auto handler) {
      detail::Waiter<void(detail::error_code)> w(std::move(handler));
      detail::Pending ready;
      std::lock_guard lk(st->mu);
      // Re-checked under the lock to catch a send or the last sender leaving since the loop head.
      if (st->version > seen || st->senders == 0) {
        ready.add(std::move(w), detail::error_code{});
        return;
      }
      auto slot = w.slot();
      auto id = st->waiters.push(std::move(w));
      detail::on_cancel(slot, st, &detail::WatchState<T>::cancel_waiter, id);
    });
    co_await std::move(parked);
    // Woken but cancelled before resuming: leave the change unseen.
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
  }
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  // The first receiver starts at seen 0, the state's initial version, so only sends count as
  // changes.
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace reda_vovu_zira::rt
