#include "ws/outbox.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rt/detail/wait_queue.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::ws::outbox {

namespace detail {

using rt::detail::error_code;
using rt::detail::Pending;
using rt::detail::WaitQueue;
using rt::detail::Waiter;

// The waiting messages, oldest first: a ring that grows by doubling (up to the
// frame limit, which bounds it), so queuing a message allocates nothing once
// the ring has reached the size the stream needs.
class Ring {
 public:
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  void push(Message&& m) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(m);
    ++count_;
  }
  Message& front() { return slots_[head_]; }
  Message pop() {
    Message m = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return m;
  }
  // Moves everything out (for dropping outside the lock).
  std::vector<Message> take_all() {
    std::vector<Message> out;
    out.reserve(count_);
    while (count_ > 0) out.push_back(pop());
    return out;
  }

 private:
  void grow() {
    std::vector<Message> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<Message> slots_;  // a power of two in size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

std::size_t permits_for(const Message& m) { return std::max<std::size_t>(m.size(), 1); }

using ReadSig = void(error_code);
using RoomSig = void(error_code, bool);  // queued or not

// A coroutine's message waiting for room, and whether it leaves room for
// the offers that cannot wait (stream_wait) or may fill the queue (send_wait).
struct Waiting {
  Message message;
  bool leave_room = false;
};

struct Shared {
  Shared(asio::any_io_executor executor, const Limits& l) : ex(std::move(executor)), limits(l) {}

  asio::any_io_executor ex;
  const Limits limits;
  std::atomic<bool> failed{false};

  std::mutex mu;  // everything below
  Ring queue;
  std::size_t bytes = 0;  // budget held by the waiting messages
  bool closed = false;    // the writer's side is gone
  WaitQueue<ReadSig> reader;                 // the writer, waiting for a message
  WaitQueue<RoomSig, Waiting> room_waiters;  // send_wait and stream_wait, in arrival order, with their messages
  // Producers blocked in blocking_send wait here, off the runtime's threads.
  std::condition_variable room_cv;
  std::size_t blocked = 0;
  // Buffers of written messages, for producers to build the next ones in.
  std::vector<std::string> spare;

  // How many spare buffers are kept (each at most kReuseBytes): as many as
  // the queue has frames, up to 256.
  [[nodiscard]] std::size_t max_spare() const { return std::min<std::size_t>(limits.max_frames, 256); }

  [[nodiscard]] bool is_failed() const { return failed.load(std::memory_order_acquire); }

  // Room for one more message of `permits` bytes, by the queue's own bounds.
  [[nodiscard]] bool fits(std::size_t permits) const {
    return queue.size() < limits.max_frames && permits <= limits.budget_bytes - bytes;
  }
  // The same for a producer that may wait: it leaves a quarter of the frames
  // and of the bytes to the offers that cannot wait (a heartbeat, another
  // handler's answer), which would fail the whole outbox on a full queue, and
  // goes behind the coroutines already waiting. An empty queue always takes it.
  [[nodiscard]] bool fits_leaving_room(std::size_t permits) const {
    return room_waiters.empty() && leaves_room(permits);
  }
  [[nodiscard]] bool leaves_room(std::size_t permits) const {
    if (queue.size() + limits.max_frames / 4 >= limits.max_frames) return false;
    const std::size_t need = std::min(permits + limits.budget_bytes / 4, limits.budget_bytes);
    return limits.budget_bytes - bytes >= need;
  }
  [[nodiscard]] bool fits_waiting(const Waiting& w) const {
    const std::size_t permits = permits_for(w.message);
    return w.leave_room ? leaves_room(permits) : fits(permits);
  }

  void push_locked(Message&& m, Pending& ready) {
    bytes += permits_for(m);
    queue.push(std::move(m));
    if (!reader.empty()) ready.add(std::move(reader.pop_front().waiter), error_code{});
  }

  // After messages were taken: the coroutines waiting for room go in, in
  // their order, while there is room for the first of them; the blocked
  // producers are woken once the queue is down to half its frames and half its
  // bytes, so a producer that outpaces the writer refills the queue in runs.
  // True when the blocked producers are to be woken (after the lock).
  bool room_made_locked(Pending& ready) {
    while (!room_waiters.empty() && fits_waiting(room_waiters.front().extra)) {
      auto e = room_waiters.pop_front();
      push_locked(std::move(e.extra.message), ready);
      ready.add(std::move(e.waiter), error_code{}, true);
    }
    return blocked > 0 && queue.size() <= limits.max_frames / 2 && bytes <= limits.budget_bytes / 2;
  }

  // Wakes everyone waiting on either side: the writer finds the outbox failed
  // (or its queue gone), the coroutines waiting for room are refused, the
  // blocked producers look again.
  void release_all_locked(Pending& ready) {
    for (auto& e : reader.take_all()) ready.add(std::move(e.waiter), error_code{});
    for (auto& e : room_waiters.take_all()) ready.add(std::move(e.waiter), error_code{}, false);
  }

  void fail() {
    if (failed.exchange(true, std::memory_order_acq_rel)) return;
    Pending ready;
    {
      std::lock_guard lk(mu);
      release_all_locked(ready);
    }
    room_cv.notify_all();
  }

  void close() {
    std::vector<Message> dropped;  // freed after the lock
    Pending ready;
    {
      std::lock_guard lk(mu);
      closed = true;
      dropped = queue.take_all();
      bytes = 0;
      release_all_locked(ready);
    }
    room_cv.notify_all();
  }

  void cancel_read(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = reader.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }
  void cancel_room(std::uint64_t id) {
    std::optional<WaitQueue<RoomSig, Waiting>::Entry> gone;  // its message is freed after the lock
    Pending ready;
    std::lock_guard lk(mu);
    gone = room_waiters.remove(id);
    if (gone) ready.add(std::move(gone->waiter), error_code(asio::error::operation_aborted), false);
  }

  // Keeps the buffers of `spent` (emptied by the caller) while there is room,
  // then empties it.
  void keep_spares_locked(std::vector<Message>& spent) {
    for (auto& m : spent) {
      if (spare.size() >= max_spare()) break;
      if (m.data.capacity() > std::string().capacity()) spare.push_back(std::move(m.data));  // not the inline ones
    }
    spent.clear();
  }

  // Moves waiting messages to `out` until their bytes reach `max_bytes` (at
  // least one); false when nothing is waiting or the outbox failed.
  bool take_locked(std::vector<Message>& out, std::size_t max_bytes, Pending& ready, bool& wake_blocked) {
    keep_spares_locked(out);
    if (is_failed() || queue.empty()) return false;
    std::size_t taken = 0;
    do {
      const std::size_t n = permits_for(queue.front());
      out.push_back(queue.pop());
      bytes -= n;
      taken += n;
    } while (!queue.empty() && taken < max_bytes);
    wake_blocked = room_made_locked(ready);
    return true;
  }
};

}  // namespace detail

namespace {

using detail::error_code;
using detail::Pending;
using detail::permits_for;
using detail::Waiter;

// Parks until there is room for `m` (queuing it then), the outbox fails or
// closes (false), or the call is cancelled (operation_aborted; `m` is then
// dropped).
asio::awaitable<bool> wait_for_room(std::shared_ptr<detail::Shared> st, detail::Waiting m) {
  auto parked = rt::detail::park<detail::RoomSig>([st, m = std::move(m)](auto handler) mutable {
    Waiter<detail::RoomSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->is_failed() || st->closed) {
      ready.add(std::move(w), error_code{}, false);
      return;
    }
    if (st->room_waiters.empty() && st->fits_waiting(m)) {
      st->push_locked(std::move(m.message), ready);
      ready.add(std::move(w), error_code{}, true);
      return;
    }
    auto slot = w.slot();
    auto id = st->room_waiters.push(std::move(w), std::move(m));
    rt::detail::on_cancel(slot, st, &detail::Shared::cancel_room, id);
  });
  co_return co_await std::move(parked);
}

asio::awaitable<Sent> send_waiting(std::shared_ptr<detail::Shared> st, Message m, bool leave_room) {
  if (st->is_failed()) co_return Sent::refused;
  if (m.size() > st->limits.max_frame_bytes) {
    st->fail();
    co_return Sent::refused;
  }
  detail::Waiting w{std::move(m), leave_room};
  bool queued = false;
  bool closed = false;
  {
    // Room now and nobody waiting before it: no timer, no waiting.
    Pending ready;
    std::lock_guard lk(st->mu);
    closed = st->closed;
    if (!closed && st->room_waiters.empty() && st->fits_waiting(w)) {
      st->push_locked(std::move(w.message), ready);
      queued = true;
    }
  }
  if (closed) {
    st->fail();
    co_return Sent::refused;
  }
  if (!queued) {
    auto waiting = wait_for_room(st, std::move(w));
    auto waited = co_await rt::with_timeout(std::move(waiting), st->limits.wait);
    if (!waited || !*waited) {
      st->fail();
      co_return Sent::refused;
    }
  }
  // Queued, but someone failed the outbox meanwhile: the writer will not take it.
  if (st->is_failed()) co_return Sent::refused;
  co_return Sent::queued;
}

// Queues [first, last) in order for a producer on a blocking thread (see
// Sender::blocking_send_all).
Sent blocking_queue(detail::Shared& st, Message* first, Message* last, std::vector<std::string>* reuse) {
  const auto count = static_cast<std::size_t>(last - first);
  if (st.is_failed()) return Sent::refused;
  for (Message* m = first; m != last; ++m)
    if (m->size() > st.limits.max_frame_bytes) {
      st.fail();
      return Sent::refused;
    }
  const auto deadline = std::chrono::steady_clock::now() + st.limits.wait;
  bool gave_up = false;
  Pending ready;
  {
    std::unique_lock lk(st.mu);
    for (;;) {
      if (st.is_failed() || st.closed) {
        gave_up = true;
        break;
      }
      while (first != last && st.fits_leaving_room(permits_for(*first))) st.push_locked(std::move(*first++), ready);
      if (first == last) {
        for (std::size_t i = 0; reuse && i < count && !st.spare.empty(); ++i) {
          reuse->push_back(std::move(st.spare.back()));
          st.spare.pop_back();
        }
        break;
      }
      // The writer is woken before this thread sleeps.
      if (!ready.empty()) {
        lk.unlock();
        ready.post();
        lk.lock();
        continue;
      }
      if (gave_up) break;  // the wait limit passed and there is still no room
      ++st.blocked;
      gave_up = st.room_cv.wait_until(lk, deadline) == std::cv_status::timeout;
      --st.blocked;
    }
  }
  ready.post();
  if (first != last) {
    st.fail();  // no room in time, or the queue closed
    return Sent::refused;
  }
  // Queued, but someone failed the outbox meanwhile: the writer will not take it.
  if (st.is_failed()) return Sent::refused;
  return Sent::queued;
}

}  // namespace

Sent Sender::send(Message m) const {
  auto& st = *st_;
  if (st.is_failed()) return Sent::refused;
  if (m.size() > st.limits.max_frame_bytes) {
    st.fail();
    return Sent::refused;
  }
  {
    Pending ready;
    std::lock_guard lk(st.mu);
    if (!st.closed && st.fits(permits_for(m))) {
      st.push_locked(std::move(m), ready);
      return Sent::queued;
    }
  }
  st.fail();  // no room, or the writer is gone
  return Sent::refused;
}

asio::awaitable<Sent> Sender::send_wait(Message m) const { return send_waiting(st_, std::move(m), false); }

asio::awaitable<Sent> Sender::stream_wait(Message m) const { return send_waiting(st_, std::move(m), true); }

asio::awaitable<Sent> Sender::stream_wait_all(std::vector<Message>& run) const {
  auto st = st_;
  std::size_t next = 0;
  Sent sent = Sent::queued;
  while (next < run.size()) {
    {
      // As many as leave room go in under one lock, behind any waiting coroutine.
      Pending ready;
      std::lock_guard lk(st->mu);
      if (!st->closed && !st->is_failed())
        while (next < run.size() && run[next].size() <= st->limits.max_frame_bytes && st->room_waiters.empty() &&
               st->leaves_room(permits_for(run[next])))
          st->push_locked(std::move(run[next++]), ready);
    }
    if (next == run.size()) break;
    // The next one waits (or fails the outbox, as stream_wait does).
    sent = co_await send_waiting(st, std::move(run[next++]), true);
    if (sent != Sent::queued) break;
  }
  if (sent == Sent::queued && st->is_failed()) sent = Sent::refused;
  run.clear();
  co_return sent;
}

Sent Sender::blocking_send(Message m) const { return blocking_queue(*st_, &m, &m + 1, nullptr); }

Sent Sender::blocking_send_all(std::vector<Message>& run, std::vector<std::string>* reuse) const {
  const Sent sent = blocking_queue(*st_, run.data(), run.data() + run.size(), reuse);
  run.clear();
  return sent;
}

void Sender::fail() const { st_->fail(); }
bool Sender::failed() const { return st_->is_failed(); }
std::size_t Sender::queued_frames() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}
std::size_t Sender::queued_bytes() const {
  std::lock_guard lk(st_->mu);
  return st_->bytes;
}
const Limits& Sender::limits() const { return st_->limits; }

struct Receiver::Impl {
  std::shared_ptr<detail::Shared> st;
  explicit Impl(std::shared_ptr<detail::Shared> s) : st(std::move(s)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The queue closes with the receiver: blocked producers learn it at once.
  ~Impl() { st->close(); }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() = default;

namespace {

// Parks the writer until a message is waiting or the outbox failed.
// Cancellable: a cancelled wait takes nothing.
asio::awaitable<void> wait_for_message(std::shared_ptr<detail::Shared> st) {
  auto parked = rt::detail::park<detail::ReadSig>([st](auto handler) {
    Waiter<detail::ReadSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (!st->queue.empty() || st->is_failed() || st->closed) {
      ready.add(std::move(w), error_code{});
      return;
    }
    auto slot = w.slot();
    auto id = st->reader.push(std::move(w));
    rt::detail::on_cancel(slot, st, &detail::Shared::cancel_read, id);
  });
  co_await std::move(parked);
  if (rt::detail::is_cancelled(co_await asio::this_coro::cancellation_state)) rt::detail::throw_aborted();
}

bool take_now(detail::Shared& st, std::vector<Message>& out, std::size_t max_bytes) {
  // Spent buffers are emptied (the large ones freed) before the lock.
  for (auto& m : out) {
    if (m.data.capacity() > kReuseBytes)
      std::string().swap(m.data);
    else
      m.data.clear();
  }
  Pending ready;
  bool wake_blocked = false;
  bool took = false;
  {
    std::lock_guard lk(st.mu);
    took = st.take_locked(out, max_bytes, ready, wake_blocked);
  }
  if (wake_blocked) st.room_cv.notify_all();
  return took;
}

}  // namespace

bool Receiver::try_take(std::vector<Message>& out, std::size_t max_bytes) {
  return take_now(*impl_->st, out, max_bytes);
}

asio::awaitable<bool> Receiver::take(std::vector<Message>& out, std::size_t max_bytes) {
  auto st = impl_->st;
  for (;;) {
    if (st->is_failed()) co_return false;
    if (take_now(*st, out, max_bytes)) co_return true;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return false;
    }
    co_await wait_for_message(st);
  }
}

std::optional<Message> Receiver::try_recv() {
  std::vector<Message> one;
  if (!take_now(*impl_->st, one, 1)) return std::nullopt;
  return std::move(one.front());
}

asio::awaitable<std::optional<Message>> Receiver::recv() {
  std::vector<Message> one;
  if (!co_await take(one, 1)) co_return std::nullopt;
  co_return std::move(one.front());
}

bool Receiver::failed() const { return impl_->st->is_failed(); }

std::pair<Sender, Receiver> make(const asio::any_io_executor& ex, const Limits& limits) {
  auto st = std::make_shared<detail::Shared>(ex, limits);
  auto impl = std::make_unique<Receiver::Impl>(st);
  return {Sender(std::move(st)), Receiver(std::move(impl))};
}

}  // namespace reda_vovu_zira::ws::outbox
