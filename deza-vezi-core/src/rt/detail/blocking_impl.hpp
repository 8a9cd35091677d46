// Template bodies of rt/blocking.hpp.
#pragma once

#include <fmt/format.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace reda_vovu_zira::rt {
namespace detail {

// Runs the job and keeps either its result or the exception it threw. release() comes before
// finish(), so the captures are already gone by the time any waiter is woken and resumes.
template <typename R>
void BlockingCall<R>::run() noexcept {
  // Stays empty when invoke() throws; finish() then picks State::threw from ep alone.
  std::optional<R> value;
  std::exception_ptr ep;
  try {
    value.emplace(invoke());
  } catch (...) {
    ep = std::current_exception();
  }
  release();  // captures go now, on the pool thread
  finish(ep ? State::threw : State::value, std::move(value), ep);
}

// Ends a job without invoking it. Its waiters see State::refused, which take() reports as "task
// was cancelled" and take_or_throw() as operation_aborted.
template <typename R>
void BlockingCall<R>::refuse() noexcept {
  release();
  finish(State::refused, std::nullopt, nullptr);
}

template <typename R>
void BlockingCall<R>::finish(State s, std::optional<R> value, std::exception_ptr ep) noexcept {
  Pending ready;
  std::lock_guard lk(mu_);
  // The state changes under the same lock that wait() takes. A later wait() therefore sees a state
  // other than pending and completes at once instead of parking with no one left to wake it.
  state_ = s;
  value_ = std::move(value);
  error_ = ep;
  while (!waiters_.empty()) ready.add(std::move(waiters_.pop_front().waiter), error_code{});
  // `ready` posts after the lock is released (declared first, destroyed last).
}

// Moves the parked handlers out under the lock and destroys them after it is released, at the end
// of the function, without completing them. Destroying a handler may need this same lock.
template <typename R>
void BlockingCall<R>::drop_waiters() noexcept {
  std::vector<typename WaitQueue<void(error_code)>::Entry> dropped;
  {
    std::lock_guard lk(mu_);
    dropped = waiters_.take_all();
  }
}

template <typename R>
void BlockingCall<R>::wait(Waiter<void(error_code)> w) {
  Pending ready;
  std::lock_guard lk(mu_);
  // Already finished: the waiter still completes through a post, never inline.
  if (state_ != State::pending) {
    ready.add(std::move(w), error_code{});
    return;
  }
  auto slot = w.slot();
  auto id = waiters_.push(std::move(w));
  // Hooked up while the lock is held. The hook reaches this call through a weak reference, so a
  // late cancellation of a destroyed job does nothing.
  on_cancel(slot, this->shared_from_this(), &BlockingCall::cancel_waiter, id);
}

template <typename R>
void BlockingCall<R>::cancel_waiter(std::uint64_t id) {
  Pending ready;
  std::lock_guard lk(mu_);
  // A missing id means finish() already moved this waiter to its ready list, so cancellation has
  // nothing left to do.
  if (auto e = waiters_.remove(id)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
}

// Turns the final state into a Result. For example, a job throwing std::runtime_error("x") gives
// "task threw an exception: x". Refused and still-pending jobs both fall through to "task was
// cancelled".
template <typename R>
Result<R> BlockingCall<R>::take() {
  std::lock_guard lk(mu_);
  switch (state_) {
    case State::value:
      return Result<R>(std::move(*value_));
    case State::threw:
      try {
        std::rethrow_exception(error_);
      } catch (const std::exception& e) {
        return fail("task threw an exception: {}", e.what());
      } catch (...) {
        return fail("task threw an exception: unknown exception");
      }
    case State::refused:
    case State::pending:
      break;
  }
  return fail("task was cancelled");
}

template <typename R>
R BlockingCall<R>::take_or_throw() {
  std::lock_guard lk(mu_);
  if (state_ == State::value) return std::move(*value_);
  if (state_ == State::threw) std::rethrow_exception(error_);
  // Reached for State::refused, and for State::pending if called before the job ends.
  throw_aborted();
}

template <typename R>
asio::awaitable<void> wait_job(std::shared_ptr<BlockingCall<R>> job) {
  // The lambda holds its own copy of the job pointer, so the job lives for the whole wait. The
  // error_code is not examined; callers read the state through take() or take_or_throw()
  // afterwards.
  auto parked =
      park<void(error_code)>([job](auto handler) { job->wait(Waiter<void(error_code)>(std::move(handler))); });
  co_await std::move(parked);
}

template <typename F>
std::shared_ptr<BlockingCall<stored_t<blocking_result_t<F>>>> start_job(const asio::any_io_executor& ex, F fn) {
  using S = stored_t<blocking_result_t<F>>;
  // Built as the concrete BlockingFn but stored and submitted through its BlockingCall base, so
  // the waiting code depends only on the result type.
  std::shared_ptr<BlockingCall<S>> job = std::make_shared<BlockingFn<S, F>>(std::move(fn));
  blocking_pool(ex).submit(job);
  return job;
}

}  // namespace detail

template <typename R>
asio::awaitable<Result<R>> BlockingTask<R>::join() {
  // A local copy, so the job outlives the suspension even if this task object is moved from
  // meanwhile.
  auto job = job_;
  co_await detail::wait_job(job);
  auto r = job->take();
  if constexpr (std::is_void_v<R>) {
    // For void jobs the error is carried over and success becomes an empty Result<void>.
    if (!r.ok()) co_return std::move(r).take_error();
    co_return Result<void>{};
  } else {
    co_return r;
  }
}

template <typename F>
BlockingTask<detail::blocking_result_t<F>> spawn_blocking(const asio::any_io_executor& ex, F fn) {
  using R = detail::blocking_result_t<F>;
  return BlockingTask<R>(detail::start_job(ex, std::move(fn)));
}

template <typename F>
asio::awaitable<detail::blocking_result_t<F>> blocking(F fn) {
  using R = detail::blocking_result_t<F>;
  // The pool job is waited for on the calling coroutine's own executor. Failures come back as
  // exceptions from take_or_throw(), not as a Result.
  auto ex = co_await asio::this_coro::executor;
  auto job = detail::start_job(ex, std::move(fn));
  co_await detail::wait_job(job);
  if constexpr (std::is_void_v<R>) {
    job->take_or_throw();
  } else {
    co_return job->take_or_throw();
  }
}

}  // namespace reda_vovu_zira::rt
