/*
 * Implements a counting semaphore over a shared SemState: a std::mutex guarding the free permit
 * count and a FIFO queue of waiters tagged with how many units each wants. acquire takes its units
 * at once only when nobody waits and they fit; otherwise it parks in the queue. give_back, used by
 * Permit::release and add_permits, and cancel_waiter both run admit to serve the head. Each Permit
 * records its unit count and returns exactly that many.
 */
#include "rt/semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

using PermitSig = void(error_code, Permit);

struct SemState : std::enable_shared_from_this<SemState> {
  explicit SemState(std::size_t n) : permits(n) {}

  std::mutex mu;
  std::size_t permits;
  WaitQueue<PermitSig, std::size_t> queue;  // extra: units wanted

  // Serves waiters from the head while the head's request fits.
  void admit(Pending& ready) {
    // Strict FIFO: a head that does not fit stops the loop even if smaller requests behind it
    // would fit. Example: with 2 free and requests of 3 then 1, neither is served until a third
    // permit is returned.
    while (!queue.empty() && queue.front().extra <= permits) {
      auto e = queue.pop_front();
      permits -= e.extra;
      ready.add(std::move(e.waiter), error_code{}, Permit(shared_from_this(), e.extra));
    }
  }

  void give_back(std::size_t n) {
    Pending ready;
    std::lock_guard lk(mu);
    permits += n;
    admit(ready);
  }

  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    auto e = queue.remove(id);
    if (!e) return;
    ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted), Permit{});
    // A large request leaving the head may let smaller ones behind it through.
    admit(ready);
  }
};

namespace {

asio::awaitable<Permit> acquire_permit(std::shared_ptr<SemState> st, std::size_t n) {
  {
    std::lock_guard lk(st->mu);
    // Requiring an empty queue keeps a newcomer from taking units ahead of a larger earlier
    // request.
    if (st->queue.empty() && st->permits >= n) {
      st->permits -= n;
      co_return Permit(st, n);
    }
  }
  auto parked = park<PermitSig>([st, n](auto handler) {
    Waiter<PermitSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->queue.empty() && st->permits >= n) {
      st->permits -= n;
      ready.add(std::move(w), error_code{}, Permit(st, n));
      return;
    }
    auto slot = w.slot();
    auto id = st->queue.push(std::move(w), n);
    on_cancel(slot, st, &SemState::cancel_waiter, id);
  });
  auto permit = co_await std::move(parked);
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  co_return permit;
}

}  // namespace
}  // namespace detail

void Permit::release() noexcept {
  auto st = std::exchange(st_, nullptr);
  // Zeroing n_ together with st_ makes a repeated release give back nothing.
  auto n = std::exchange(n_, 0);
  if (st) st->give_back(n);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>(permits)) {}

asio::awaitable<Permit> Semaphore::acquire(std::size_t n) const { return detail::acquire_permit(st_, n); }

std::optional<Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(st_->mu);
  if (!st_->queue.empty() || st_->permits < n) return std::nullopt;
  st_->permits -= n;
  return Permit(st_, n);
}

void Semaphore::add_permits(std::size_t n) const { st_->give_back(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lk(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

}  // namespace reda_vovu_zira::rt
