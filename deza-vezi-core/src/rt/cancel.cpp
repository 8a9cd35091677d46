#include "rt/cancel.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

namespace reda_vovu_zira::rt {
namespace detail {

using WakeSig = void(error_code);

// Children are held weakly, so a parent never keeps a dropped child token alive.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  bool cancelled = false;
  WaitQueue<WakeSig> waiters;
  std::vector<std::weak_ptr<CancelState>> children;

  // The flag is set and every waiter is collected under the lock, with a success code. Children
  // are cancelled only after the lock is released, so a parent's lock is never held while a
  // child's is taken.
  void cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      Pending ready;
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& e : waiters.take_all()) ready.add(std::move(e.waiter), error_code{});
      kids.swap(children);
    }
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }

  // If cancel() has already taken the waiter, remove finds nothing and the waiter is not completed
  // twice.
  void cancel_waiter(std::uint64_t id) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = waiters.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }
};

namespace {

asio::awaitable<void> wait_cancelled(std::shared_ptr<CancelState> st) {
  {
    std::lock_guard lk(st->mu);
    if (st->cancelled) co_return;
  }
  // The flag is checked again under the lock, because cancel() may have run between the first
  // check and the parking.
  auto parked = park<WakeSig>([st](auto handler) {
    Waiter<WakeSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->cancelled) {
      ready.add(std::move(w), error_code{});
      return;
    }
    auto slot = w.slot();
    auto id = st->waiters.push(std::move(w));
    // A cancelled coroutine removes its own waiter and resumes with operation_aborted.
    on_cancel(slot, st, &CancelState::cancel_waiter, id);
  });
  co_await std::move(parked);
}

}  // namespace
}  // namespace detail

CancelToken::CancelToken() : st_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const { st_->cancel(); }

CancelToken CancelGate::token() const {
  std::lock_guard lk(mu_);
  return token_;
}

void CancelGate::reset() {
  std::lock_guard lk(mu_);
  // Only a cancelled token is replaced; tokens handed out earlier stay cancelled.
  if (token_.is_cancelled()) token_ = CancelToken();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lk(st_->mu);
  return st_->cancelled;
}

asio::awaitable<void> CancelToken::cancelled() const { return detail::wait_cancelled(st_); }

CancelToken CancelToken::child() const {
  // A child of a cancelled parent starts out cancelled and is not registered. Expired children are
  // pruned here so the list does not grow with dropped tokens.
  auto kid = std::make_shared<detail::CancelState>();
  std::lock_guard lk(st_->mu);
  if (st_->cancelled) {
    kid->cancelled = true;
  } else {
    std::erase_if(st_->children, [](const auto& w) { return w.expired(); });
    st_->children.push_back(kid);
  }
  return CancelToken(kid);
}

}  // namespace reda_vovu_zira::rt
