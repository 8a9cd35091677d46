#include "ws/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rt/channel.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::ws::outbox {

namespace detail {

// A queued message with the budget bytes it holds.
struct Entry {
  Message msg;
  rt::Permit permit;
};

using Chan = rt::Channel<Entry>;

struct Shared {
  Shared(Chan::Sender sender, asio::any_io_executor executor, const Limits& l)
      : tx(std::move(sender)), budget(l.budget_bytes), ex(std::move(executor)), limits(l) {}

  Chan::Sender tx;  // also closes the queue when the outbox fails, which wakes the writer
  rt::Semaphore budget;
  std::atomic<bool> failed{false};
  asio::any_io_executor ex;
  Limits limits;
  // Producers blocked in blocking_send wait here, off the runtime's threads;
  // the writer taking a message (or the outbox failing or closing) wakes them.
  std::mutex room_mu;
  std::condition_variable room_cv;
  std::atomic<std::size_t> blocked{0};

  void fail() {
    if (!failed.exchange(true, std::memory_order_acq_rel)) tx.close();
    wake_blocked(true);
  }
  [[nodiscard]] bool is_failed() const { return failed.load(std::memory_order_acquire); }
  // Called after room was made: wakes the blocked producers, if any, once the
  // queue is down to half its frames and half its bytes, so a producer that
  // outpaces the writer refills the queue in runs instead of waking for every
  // message taken. The fence pairs with the one in blocking_send, so a
  // producer that found no room either sees this room or is counted here.
  void wake_blocked(bool always = false) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (blocked.load(std::memory_order_relaxed) == 0) return;
    if (!always && (tx.size() > limits.max_frames / 2 ||
                    limits.budget_bytes - budget.available() > limits.budget_bytes / 2))
      return;
    { std::lock_guard lk(room_mu); }
    room_cv.notify_all();
  }
};

}  // namespace detail

namespace {

std::size_t permits_for(const Message& m) { return std::max<std::size_t>(m.size(), 1); }

// Queues `m` if there is room right now, without failing anything; `m` is
// left untouched when it is not sent.
rt::TrySend offer(detail::Shared& st, Message& m) {
  auto permit = st.budget.try_acquire(permits_for(m));
  if (!permit) return rt::TrySend::full;
  detail::Entry entry{std::move(m), std::move(*permit)};
  const auto sent = st.tx.try_send(std::move(entry));
  if (sent != rt::TrySend::sent) m = std::move(entry.msg);  // the entry still owns it; its bytes go back
  return sent;
}

bool try_queue(detail::Shared& st, Message& m) { return offer(st, m) == rt::TrySend::sent; }

// offer for a producer that may wait: it leaves a quarter of the frames and of
// the bytes to the offers that cannot wait (a heartbeat, another handler's
// answer), which would fail the whole outbox on a full queue. An empty queue
// always takes it.
rt::TrySend offer_leaving_room(detail::Shared& st, Message& m) {
  const auto& l = st.limits;
  if (st.tx.size() + l.max_frames / 4 >= l.max_frames) return rt::TrySend::full;
  const std::size_t need = std::min(permits_for(m) + l.budget_bytes / 4, l.budget_bytes);
  if (st.budget.available() < need) return rt::TrySend::full;
  return offer(st, m);
}

// Waits for the budget, then for a free entry, and queues; false when the queue closed.
asio::awaitable<bool> wait_and_queue(std::shared_ptr<detail::Shared> st, Message m) {
  auto permit = co_await st->budget.acquire(permits_for(m));
  // Built in a statement of its own: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto sending = st->tx.send(detail::Entry{std::move(m), std::move(permit)});
  co_return co_await std::move(sending);
}

asio::awaitable<Sent> send_waiting(std::shared_ptr<detail::Shared> st, Message m) {
  if (st->is_failed()) co_return Sent::refused;
  if (m.size() > st->limits.max_frame_bytes) {
    st->fail();
    co_return Sent::refused;
  }
  // Room now: no timer, no waiting.
  if (!try_queue(*st, m)) {
    auto waiting = wait_and_queue(st, std::move(m));
    auto queued = co_await rt::with_timeout(std::move(waiting), st->limits.wait);
    if (!queued || !*queued) {
      st->fail();
      co_return Sent::refused;
    }
  }
  if (st->is_failed()) {
    // Queued, but someone failed the outbox meanwhile: the writer will not
    // take it; say so and make sure the writer has been woken.
    st->fail();
    st->tx.close();
    co_return Sent::refused;
  }
  co_return Sent::queued;
}

}  // namespace

Sent Sender::send(Message m) const {
  auto& st = *st_;
  if (st.is_failed()) return Sent::refused;
  if (m.size() > st.limits.max_frame_bytes) {
    st.fail();
    return Sent::refused;
  }
  auto permit = st.budget.try_acquire(permits_for(m));
  if (!permit) {
    st.fail();
    return Sent::refused;
  }
  detail::Entry entry{std::move(m), std::move(*permit)};
  if (st.tx.try_send(std::move(entry)) != rt::TrySend::sent) {
    st.fail();
    return Sent::refused;  // the entry, and with it the permit, goes back here
  }
  return Sent::queued;
}

asio::awaitable<Sent> Sender::send_wait(Message m) const { return send_waiting(st_, std::move(m)); }

Sent Sender::blocking_send(Message m) const {
  auto& st = *st_;
  if (st.is_failed()) return Sent::refused;
  if (m.size() > st.limits.max_frame_bytes) {
    st.fail();
    return Sent::refused;
  }
  const auto deadline = std::chrono::steady_clock::now() + st.limits.wait;
  auto sent = offer_leaving_room(st, m);
  if (sent == rt::TrySend::full) {
    // Wait on this thread for the writer to make room, up to Limits::wait.
    st.blocked.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lk(st.room_mu);
    for (;;) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (st.is_failed() || st.tx.is_closed()) {
        sent = rt::TrySend::closed;
        break;
      }
      sent = offer_leaving_room(st, m);
      if (sent != rt::TrySend::full) break;
      if (st.room_cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        sent = offer_leaving_room(st, m);
        break;
      }
    }
    lk.unlock();
    st.blocked.fetch_sub(1, std::memory_order_relaxed);
  }
  if (sent != rt::TrySend::sent) {
    st.fail();  // no room in time, or the queue closed
    return Sent::refused;
  }
  if (st.is_failed()) {
    // Queued, but someone failed the outbox meanwhile: the writer will not
    // take it; say so and make sure the writer has been woken.
    st.tx.close();
    return Sent::refused;
  }
  return Sent::queued;
}

void Sender::fail() const { st_->fail(); }
bool Sender::failed() const { return st_->is_failed(); }
std::size_t Sender::queued_frames() const { return st_->tx.size(); }
std::size_t Sender::queued_bytes() const { return st_->limits.budget_bytes - st_->budget.available(); }
const Limits& Sender::limits() const { return st_->limits; }

struct Receiver::Impl {
  detail::Chan::Receiver rx;
  std::shared_ptr<detail::Shared> st;
  Impl(detail::Chan::Receiver r, std::shared_ptr<detail::Shared> s) : rx(std::move(r)), st(std::move(s)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The queue closes with the receiver: blocked producers learn it at once.
  ~Impl() {
    rx.close();
    st->wake_blocked(true);
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() = default;

asio::awaitable<std::optional<Message>> Receiver::recv() {
  auto& st = *impl_->st;
  if (st.is_failed()) co_return std::nullopt;
  auto entry = co_await impl_->rx.recv();
  if (!entry || st.is_failed()) co_return std::nullopt;
  entry->permit.release();
  st.wake_blocked();
  co_return std::move(entry->msg);
}

std::optional<Message> Receiver::try_recv() {
  auto& st = *impl_->st;
  if (st.is_failed()) return std::nullopt;
  auto entry = impl_->rx.try_recv();
  if (!entry || st.is_failed()) return std::nullopt;
  entry->permit.release();
  st.wake_blocked();
  return std::move(entry->msg);
}

bool Receiver::failed() const { return impl_->st->is_failed(); }

std::pair<Sender, Receiver> make(const asio::any_io_executor& ex, const Limits& limits) {
  auto [tx, rx] = detail::Chan::bounded(limits.max_frames);
  auto st = std::make_shared<detail::Shared>(std::move(tx), ex, limits);
  auto impl = std::make_unique<Receiver::Impl>(std::move(rx), st);
  return {Sender(std::move(st)), Receiver(std::move(impl))};
}

}  // namespace reda_vovu_zira::ws::outbox
