// Template bodies of rt/channel.hpp.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <limits>
#include <mutex>

namespace reda_vovu_zira::rt {
namespace detail {

// Declared ahead because SendSlot holds a pointer to it and its reset() calls into it.
template <typename T>
struct ChanState;

// A free slot reserved for a waiting sender; handed back (waking the next
// sender) unless the sender fills it. Empty means the channel closed.
template <typename T>
class SendSlot {
 public:
  SendSlot() = default;
  explicit SendSlot(std::shared_ptr<ChanState<T>> st) : st_(std::move(st)) {}
  // Leaves the source empty, so only one object ever hands back a given reservation.
  SendSlot(SendSlot&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  SendSlot& operator=(SendSlot&& o) noexcept {
    if (this != &o) {
      // Our own unfilled slot is handed back before we take the other one's.
      reset();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  ~SendSlot() { reset(); }
  explicit operator bool() const noexcept { return st_ != nullptr; }
  // The caller accounts for the slot itself (under the channel's lock).
  void consume() noexcept { st_.reset(); }

 private:
  // Defined after ChanState because it calls unreserve().
  void reset() noexcept;
  std::shared_ptr<ChanState<T>> st_;
};

template <typename T>
struct ChanState : std::enable_shared_from_this<ChanState<T>> {
  using SendSig = void(error_code, SendSlot<T>);
  using RecvSig = void(error_code);

  explicit ChanState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> queue;
  // At least 1 for bounded channels; the largest size_t for unbounded ones.
  const std::size_t capacity;
  // Counts against the capacity in has_room(), so a woken sender's slot cannot be taken by a
  // fast-path send before it resumes.
  std::size_t reserved = 0;  // slots handed to senders that have not filled them yet
  // Number of live ChannelSender handles on this state; when it reaches 0 the receiver stops once
  // the queue is empty.
  std::size_t senders = 0;
  bool closed = false;  // close() or receiver gone: sends fail
  WaitQueue<RecvSig> recv_waiters;
  WaitQueue<SendSig> send_waiters;

  // Example: capacity 2 with one value queued and one slot reserved gives 1 + 1 < 2, which is
  // false, so a new sender must park.
  bool has_room() const { return queue.size() + reserved < capacity; }
  // Values queued before close or before the last sender went are still delivered; only an empty
  // queue ends receiving.
  bool drained_and_done() const { return queue.empty() && (closed || senders == 0); }

  // Admits waiting senders oldest first, one reserved slot each, until the room runs out. Popping
  // one value therefore admits at most one sender.
  void admit_senders(Pending& ready) {
    while (!send_waiters.empty() && has_room()) {
      ++reserved;
      ready.add(std::move(send_waiters.pop_front().waiter), error_code{}, SendSlot<T>(this->shared_from_this()));
    }
  }
  void wake_receiver(Pending& ready) {
    if (!recv_waiters.empty()) ready.add(std::move(recv_waiters.pop_front().waiter), error_code{});
  }
  void wake_all_receivers(Pending& ready) {
    for (auto& e : recv_waiters.take_all()) ready.add(std::move(e.waiter), error_code{});
  }
  void close_locked(Pending& ready) {
    closed = true;
    // Each parked sender gets an empty SendSlot, which channel_send reads as closed and returns
    // false. Receivers wake and re-check drained_and_done().
    for (auto& e : send_waiters.take_all()) ready.add(std::move(e.waiter), error_code{}, SendSlot<T>{});
    wake_all_receivers(ready);
  }

  // Called when a slot is dropped unfilled. The freed room passes straight to the next waiting
  // sender unless the channel is closed.
  void unreserve() {
    Pending ready;
    std::lock_guard lk(mu);
    --reserved;
    if (!closed) admit_senders(ready);
  }

  void cancel_send(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    // No entry means the sender was already admitted; its slot then rides along with the
    // completion and is returned if the sender never fills it.
    if (auto e = send_waiters.remove(id))
      ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted), SendSlot<T>{});
  }
  void cancel_recv(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = recv_waiters.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    Pending ready;
    std::lock_guard lk(mu);
    // The last sender leaving wakes every receiver, so each one re-checks and ends once the queue
    // is empty.
    if (--senders == 0) wake_all_receivers(ready);
  }
};

template <typename T>
void SendSlot<T>::reset() noexcept {
  if (auto st = std::exchange(st_, nullptr)) st->unreserve();
}

template <typename T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChanState<T>> st, T value) {
  {
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->closed) co_return false;
    // The empty-waiters test keeps a new sender from overtaking ones already parked, even when
    // room has just opened up.
    if (st->send_waiters.empty() && st->has_room()) {
      st->queue.push_back(std::move(value));
      st->wake_receiver(ready);
      co_return true;
    }
  }
  auto parked = park<typename ChanState<T>::SendSig>([st](auto handler) {
    Waiter<typename ChanState<T>::SendSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    // Re-checked under the lock taken here, because the state may have changed since the fast path
    // released it.
    if (st->closed) {
      ready.add(std::move(w), error_code{}, SendSlot<T>{});
      return;
    }
    if (st->send_waiters.empty() && st->has_room()) {
      ++st->reserved;
      ready.add(std::move(w), error_code{}, SendSlot<T>(st));
      return;
    }
    auto cancel_slot = w.slot();
    auto id = st->send_waiters.push(std::move(w));
    on_cancel(cancel_slot, st, &ChanState<T>::cancel_send, id);
  });
  // The slot owns the reservation. If this coroutine throws from here on, the slot's destructor
  // calls unreserve() and passes the room on.
  auto slot = co_await std::move(parked);
  if (!slot) co_return false;  // closed while waiting
  // Given a slot but cancelled before resuming: nothing is queued, the slot goes back.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  Pending ready;
  std::lock_guard lk(st->mu);
  // consume() and the decrement together turn the reservation into a queued value, so queue size
  // plus reserved stays the same.
  slot.consume();
  --st->reserved;
  // Closed between admission and resumption: the reservation is already cleared and the value is
  // dropped.
  if (st->closed) co_return false;
  st->queue.push_back(std::move(value));
  st->wake_receiver(ready);
  co_return true;
}

template <typename T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChanState<T>> st) {
  // Loops because a wake only means something changed; the state is re-checked under the lock each
  // time.
  for (;;) {
    {
      Pending ready;
      std::lock_guard lk(st->mu);
      if (!st->queue.empty()) {
        std::optional<T> v(std::move(st->queue.front()));
        st->queue.pop_front();
        // Taking a value frees room, so one waiting sender can be admitted.
        if (!st->closed) st->admit_senders(ready);
        co_return v;
      }
      if (st->drained_and_done()) co_return std::nullopt;
    }
    auto parked = park<typename ChanState<T>::RecvSig>([st](auto handler) {
      Waiter<typename ChanState<T>::RecvSig> w(std::move(handler));
      Pending ready;
      std::lock_guard lk(st->mu);
      // Same check as the loop head, repeated under the lock to catch a value or close that came
      // in between.
      if (!st->queue.empty() || st->drained_and_done()) {
        ready.add(std::move(w), error_code{});
        return;
      }
      auto slot = w.slot();
      auto id = st->recv_waiters.push(std::move(w));
      on_cancel(slot, st, &ChanState<T>::cancel_recv, id);
    });
    co_await std::move(parked);
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      // Woken but cancelled before resuming: take nothing, and pass the wake
      // on to another receiver if one waits.
      {
        Pending ready;
        std::lock_guard lk(st->mu);
        // This receiver was woken for a value it will not take, so the wake goes to the next
        // parked receiver if a value is still queued.
        if (!st->queue.empty()) st->wake_receiver(ready);
      }
      throw_aborted();
    }
  }
}

}  // namespace detail

// ---- ChannelSender ----

template <typename T>
ChannelSender<T>::ChannelSender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {
  // Every handle holding the state counts as a sender, including the one made by Channel::bounded
  // and Channel::unbounded.
  st_->add_sender();
}

template <typename T>
ChannelSender<T>::ChannelSender(const ChannelSender& o) : st_(o.st_) {
  if (st_) st_->add_sender();
}

// The new state is counted before the old one is released, so a state shared by both handles never
// passes through a lower count than it ends at.
template <typename T>
ChannelSender<T>& ChannelSender<T>::operator=(const ChannelSender& o) {
  if (this != &o) {
    if (o.st_) o.st_->add_sender();
    if (st_) st_->drop_sender();
    st_ = o.st_;
  }
  return *this;
}

template <typename T>
ChannelSender<T>& ChannelSender<T>::operator=(ChannelSender&& o) noexcept {
  if (this != &o) {
    // The moved-in handle's count simply changes owner; only our old state loses a sender.
    if (st_) st_->drop_sender();
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

template <typename T>
ChannelSender<T>::~ChannelSender() {
  if (st_) st_->drop_sender();
}

template <typename T>
asio::awaitable<bool> ChannelSender<T>::send(T value) const {
  return detail::channel_send(st_, std::move(value));
}

template <typename T>
TrySend ChannelSender<T>::try_send(T&& value) const {
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  if (st_->closed) return TrySend::closed;
  if (!st_->send_waiters.empty() || !st_->has_room()) return TrySend::full;
  st_->queue.push_back(std::move(value));
  st_->wake_receiver(ready);
  return TrySend::sent;
}

template <typename T>
TrySend ChannelSender<T>::try_send(const T& value) const {
  // The copy is made before the lock is taken by the rvalue overload.
  T copy(value);
  return try_send(std::move(copy));
}

template <typename T>
void ChannelSender<T>::close() const {
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  st_->close_locked(ready);
}

template <typename T>
bool ChannelSender<T>::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

template <typename T>
std::size_t ChannelSender<T>::size() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

// ---- ChannelReceiver ----

template <typename T>
ChannelReceiver<T>& ChannelReceiver<T>::operator=(ChannelReceiver&& o) noexcept {
  if (this != &o) {
    // The previous state moves into `old`, whose destructor closes that channel once the new state
    // is in place.
    ChannelReceiver old(std::move(*this));
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

template <typename T>
ChannelReceiver<T>::~ChannelReceiver() {
  if (!st_) return;
  std::deque<T> dropped;  // destroyed outside the lock
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  st_->close_locked(ready);
  dropped.swap(st_->queue);
}

template <typename T>
asio::awaitable<std::optional<T>> ChannelReceiver<T>::recv() {
  return detail::channel_recv(st_);
}

template <typename T>
std::optional<T> ChannelReceiver<T>::try_recv() {
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  if (st_->queue.empty()) return std::nullopt;
  std::optional<T> v(std::move(st_->queue.front()));
  st_->queue.pop_front();
  if (!st_->closed) st_->admit_senders(ready);
  return v;
}

template <typename T>
void ChannelReceiver<T>::close() {
  detail::Pending ready;
  std::lock_guard lk(st_->mu);
  st_->close_locked(ready);
}

template <typename T>
bool ChannelReceiver<T>::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed || st_->senders == 0;
}

template <typename T>
std::size_t ChannelReceiver<T>::size() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> Channel<T>::bounded(std::size_t capacity) {
  // A capacity of 0 becomes 1, so bounded(0) behaves like bounded(1).
  auto st = std::make_shared<detail::ChanState<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> Channel<T>::unbounded() {
  // has_room() compares against the largest size_t, so sends in practice never park.
  auto st = std::make_shared<detail::ChanState<T>>(std::numeric_limits<std::size_t>::max());
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

}  // namespace reda_vovu_zira::rt
