#include "ws/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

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

  void fail() {
    if (!failed.exchange(true, std::memory_order_acq_rel)) tx.close();
  }
  [[nodiscard]] bool is_failed() const { return failed.load(std::memory_order_acquire); }
};

}  // namespace detail

namespace {

std::size_t permits_for(const Message& m) { return std::max<std::size_t>(m.size(), 1); }

// Queues `m` if there is room right now, without failing anything; `m` is
// left untouched when there is not.
bool try_queue(detail::Shared& st, Message& m) {
  auto permit = st.budget.try_acquire(permits_for(m));
  if (!permit) return false;
  detail::Entry entry{std::move(m), std::move(*permit)};
  if (st.tx.try_send(std::move(entry)) == rt::TrySend::sent) return true;
  m = std::move(entry.msg);  // not sent: the entry still owns it; its bytes go back
  return false;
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
  if (st_->is_failed()) return Sent::refused;
  if (m.size() <= st_->limits.max_frame_bytes && try_queue(*st_, m)) {
    if (!st_->is_failed()) return Sent::queued;
    st_->tx.close();
    return Sent::refused;
  }
  auto fut = asio::co_spawn(st_->ex, send_waiting(st_, std::move(m)), asio::use_future);
  // The wait inside is bounded; a runtime that stopped serving must not hang the caller.
  if (fut.wait_for(st_->limits.wait + std::chrono::seconds(5)) != std::future_status::ready) {
    st_->fail();
    return Sent::refused;
  }
  try {
    return fut.get();
  } catch (...) {
    st_->fail();
    return Sent::refused;
  }
}

void Sender::fail() const { st_->fail(); }
bool Sender::failed() const { return st_->is_failed(); }
std::size_t Sender::queued_frames() const { return st_->tx.size(); }
std::size_t Sender::queued_bytes() const { return st_->limits.budget_bytes - st_->budget.available(); }
const Limits& Sender::limits() const { return st_->limits; }

struct Receiver::Impl {
  detail::Chan::Receiver rx;
  std::shared_ptr<detail::Shared> st;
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
  co_return std::move(entry->msg);
}

std::optional<Message> Receiver::try_recv() {
  auto& st = *impl_->st;
  if (st.is_failed()) return std::nullopt;
  auto entry = impl_->rx.try_recv();
  if (!entry || st.is_failed()) return std::nullopt;
  entry->permit.release();
  return std::move(entry->msg);
}

bool Receiver::failed() const { return impl_->st->is_failed(); }

std::pair<Sender, Receiver> make(const asio::any_io_executor& ex, const Limits& limits) {
  auto [tx, rx] = detail::Chan::bounded(limits.max_frames);
  auto st = std::make_shared<detail::Shared>(std::move(tx), ex, limits);
  auto impl = std::make_unique<Receiver::Impl>(Receiver::Impl{std::move(rx), st});
  return {Sender(std::move(st)), Receiver(std::move(impl))};
}

}  // namespace reda_vovu_zira::ws::outbox
