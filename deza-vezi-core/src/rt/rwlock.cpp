/*
 * Implements the read/write lock over a shared RwState: a std::mutex guarding the reader count, a
 * writer flag and one FIFO queue of waiters tagged with the access they want. read and write take
 * access at once only when nobody is queued; otherwise they park in the queue. Each release or
 * cancellation runs admit, which hands access to waiters from the head. Access handed to a waiter
 * travels as an RwGrant, which releases it again unless the coroutine resumes and takes it. After
 * that, the guards own the release.
 */
#include "rt/rwlock.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

enum class Access { read, write };

struct RwState;

// Access handed to a waiter; gives itself back if the waiter never takes it
// (its handler was dropped, or it was cancelled before resuming).
class RwGrant {
 public:
  RwGrant() = default;
  RwGrant(std::shared_ptr<RwState> st, Access a) : st_(std::move(st)), access_(a) {}
  RwGrant(RwGrant&& o) noexcept : st_(std::exchange(o.st_, nullptr)), access_(o.access_) {}
  RwGrant& operator=(RwGrant&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::exchange(o.st_, nullptr);
      access_ = o.access_;
    }
    return *this;
  }
  ~RwGrant() { reset(); }
  // Hands ownership of the access to the caller, so this grant's destructor no longer releases it.
  std::shared_ptr<RwState> take() { return std::exchange(st_, nullptr); }

 private:
  void reset() noexcept;
  std::shared_ptr<RwState> st_;
  Access access_ = Access::read;
};

using GrantSig = void(error_code, RwGrant);

struct RwState : std::enable_shared_from_this<RwState> {
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  // Counts queued writers only, for writer_waiting(); raised when a writer queues and lowered when
  // it is admitted or cancelled.
  std::size_t writers_waiting = 0;
  WaitQueue<GrantSig, Access> queue;

  // Admits waiters from the head: one writer, or every reader up to the next writer.
  void admit(Pending& ready) {
    while (!queue.empty()) {
      auto& head = queue.front();
      // A writer at the head waits for every holder to leave, and the return also holds back all
      // readers behind it. Example: with queue R, R, W, R and no holder, both Rs are admitted
      // (readers = 2), the loop stops at W, and the last R waits behind it.
      if (head.extra == Access::write) {
        if (writer || readers != 0) return;
        writer = true;
        --writers_waiting;
        ready.add(std::move(queue.pop_front().waiter), error_code{}, RwGrant(shared_from_this(), Access::write));
        return;
      }
      if (writer) return;
      ++readers;
      ready.add(std::move(queue.pop_front().waiter), error_code{}, RwGrant(shared_from_this(), Access::read));
    }
  }

  void release(Access a) {
    Pending ready;
    std::lock_guard lk(mu);
    if (a == Access::write)
      writer = false;
    else
      --readers;
    admit(ready);
  }

  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    auto e = queue.remove(id);
    if (!e) return;
    if (e->extra == Access::write) --writers_waiting;
    ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted), RwGrant{});
    // A writer leaving the head may let the readers behind it in.
    admit(ready);
  }

  bool can_take(Access a) const {
    // A non-empty queue refuses everyone, so newcomers never overtake waiters; a writer
    // additionally needs zero readers, and a held writer flag excludes both kinds of access.
    if (!queue.empty() || writer) return false;
    return a == Access::read || readers == 0;
  }
  void take(Access a) {
    if (a == Access::write)
      writer = true;
    else
      ++readers;
  }
};

void RwGrant::reset() noexcept {
  if (auto st = std::exchange(st_, nullptr)) st->release(access_);
}

namespace {

asio::awaitable<std::shared_ptr<RwState>> acquire(std::shared_ptr<RwState> st, Access a) {
  {
    std::lock_guard lk(st->mu);
    if (st->can_take(a)) {
      st->take(a);
      co_return st;
    }
  }
  // Rechecked under mu because the state can change between the fast path and this callback.
  auto parked = park<GrantSig>([st, a](auto handler) {
    Waiter<GrantSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->can_take(a)) {
      st->take(a);
      ready.add(std::move(w), error_code{}, RwGrant(st, a));
      return;
    }
    if (a == Access::write) ++st->writers_waiting;
    auto slot = w.slot();
    auto id = st->queue.push(std::move(w), a);
    on_cancel(slot, st, &RwState::cancel_waiter, id);
  });
  auto grant = co_await std::move(parked);
  // If cancelled after being granted, the throw destroys grant, whose reset releases the access
  // and admits the next waiters.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  co_return grant.take();
}

asio::awaitable<ReadGuard> read_lock(std::shared_ptr<RwState> st) {
  co_return ReadGuard(co_await acquire(std::move(st), Access::read));
}

asio::awaitable<WriteGuard> write_lock(std::shared_ptr<RwState> st) {
  co_return WriteGuard(co_await acquire(std::move(st), Access::write));
}

}  // namespace
}  // namespace detail

void ReadGuard::unlock() noexcept {
  if (auto st = std::exchange(st_, nullptr)) st->release(detail::Access::read);
}

void WriteGuard::unlock() noexcept {
  if (auto st = std::exchange(st_, nullptr)) st->release(detail::Access::write);
}

RwLock::RwLock() : st_(std::make_shared<detail::RwState>()) {}

asio::awaitable<ReadGuard> RwLock::read() const { return detail::read_lock(st_); }
asio::awaitable<WriteGuard> RwLock::write() const { return detail::write_lock(st_); }

std::optional<ReadGuard> RwLock::try_read() const {
  std::lock_guard lk(st_->mu);
  if (!st_->can_take(detail::Access::read)) return std::nullopt;
  st_->take(detail::Access::read);
  return ReadGuard(st_);
}

std::optional<WriteGuard> RwLock::try_write() const {
  std::lock_guard lk(st_->mu);
  if (!st_->can_take(detail::Access::write)) return std::nullopt;
  st_->take(detail::Access::write);
  return WriteGuard(st_);
}

std::size_t RwLock::readers() const {
  std::lock_guard lk(st_->mu);
  return st_->readers;
}

bool RwLock::writer_holds() const {
  std::lock_guard lk(st_->mu);
  return st_->writer;
}

bool RwLock::writer_waiting() const {
  std::lock_guard lk(st_->mu);
  return st_->writers_waiting != 0;
}

}  // namespace reda_vovu_zira::rt
