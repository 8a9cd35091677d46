// The elastic blocking pool: threads created on demand up to a cap, idle ones
// retire after a keep-alive. Blocking work (keychain, fsync, /proc scans, long
// permission waits) runs here and its result resumes the awaiting coroutine on
// that coroutine's own executor. One pool per io_context (an Asio service).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "result.hpp"
#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

struct BlockingLimits {
  std::size_t max_threads = 512;                 // threads alive at once
  std::chrono::milliseconds keep_alive{10'000};  // an idle thread retires after this
};

namespace detail {

// One unit of blocking work. Owned by shared_ptr: the queue, the worker running
// it and the awaiting side each hold a reference.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;     // on a pool thread
  virtual void refuse() noexcept = 0;  // the pool closed before the job started
  // The io_context is going away: drop waiting handlers without invoking them.
  virtual void drop_waiters() noexcept = 0;

  std::uint64_t pool_id = 0;  // set by the pool
};

struct PoolState;

}  // namespace detail

// Asio service holding the pool of one io_context. Obtain it with
// blocking_pool(executor) (or Runtime::blocking_pool()).
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;

  // Applies limits (threads already running keep going).
  void configure(const BlockingLimits& limits);

  // Queues a job; returns false (and refuses the job) once the pool is closed.
  bool submit(std::shared_ptr<detail::BlockingJob> job);

  // Stops taking jobs; queued jobs that have not started are refused; waits up
  // to `grace` for every pool thread to leave its loop and returns whether they
  // did. Those that left have ended when it returns, their thread-exit clean-up
  // (the libraries' per-thread state) included, so none of it runs into the
  // program's exit. Threads still busy afterwards finish their job on their
  // own and exit.
  bool close(std::chrono::milliseconds grace);

  [[nodiscard]] std::size_t threads() const;       // alive now
  [[nodiscard]] std::size_t idle_threads() const;  // alive and waiting for work
  [[nodiscard]] std::size_t queued() const;        // waiting for a thread

 private:
  void shutdown() override;
  std::shared_ptr<detail::PoolState> st_;
};

// The pool of the io_context behind `ex` (created with default limits on first use).
BlockingPool& blocking_pool(const asio::any_io_executor& ex);

// How a blocking job that did not produce its value is described ("the
// runtime's description" that callers put after "... task failed: ").
//   threw:     "task threw an exception: {what}"
//   cancelled: "task was cancelled" (the pool closed before it started)

namespace detail {

// The result side of a job: its outcome and the coroutines waiting for it.
template <typename R>
class BlockingCall : public BlockingJob, public std::enable_shared_from_this<BlockingCall<R>> {
 public:
  void run() noexcept override;
  void refuse() noexcept override;
  void drop_waiters() noexcept override;

  // Completes the handler once the job has ended (at once if it has).
  void wait(Waiter<void(error_code)> w);
  void cancel_waiter(std::uint64_t id);

  bool finished() {
    std::lock_guard lk(mu_);
    return state_ != State::pending;
  }
  // After the job ended: the value, or the description of why there is none.
  Result<R> take();
  // Rethrows what the function threw; throws operation_aborted if refused.
  R take_or_throw();

 private:
  virtual R invoke() = 0;               // calls the function
  virtual void release() noexcept = 0;  // drops the function and its captures

 private:
  enum class State { pending, value, threw, refused };
  void finish(State s, std::optional<R> value, std::exception_ptr ep) noexcept;

  std::mutex mu_;
  State state_ = State::pending;
  std::optional<R> value_;
  std::exception_ptr error_;
  WaitQueue<void(error_code)> waiters_;
};

// void results travel as std::monostate.
template <typename F>
using blocking_result_t = std::invoke_result_t<F&>;
template <typename R>
using stored_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// A job calling F; void results are stored as std::monostate.
template <typename R, typename F>
class BlockingFn final : public BlockingCall<R> {
 public:
  explicit BlockingFn(F fn) : fn_(std::move(fn)) {}

 private:
  R invoke() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      (*fn_)();
      return R{};
    } else {
      return (*fn_)();
    }
  }
  void release() noexcept override { fn_.reset(); }
  std::optional<F> fn_;
};

template <typename R>
asio::awaitable<void> wait_job(std::shared_ptr<BlockingCall<R>> job);

}  // namespace detail

// Handle of blocking work started with spawn_blocking. Move-only; dropping it
// does not stop the work (blocking work cannot be interrupted).
template <typename R>
class BlockingTask {
 public:
  BlockingTask() = default;
  explicit BlockingTask(std::shared_ptr<detail::BlockingCall<detail::stored_t<R>>> job) : job_(std::move(job)) {}
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&&) noexcept = default;
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;

  [[nodiscard]] bool finished() const { return job_ && job_->finished(); }

  // Waits for the work and takes its value: Result<R> (Status for void) whose
  // error is the runtime's description ("task threw an exception: ...",
  // "task was cancelled"). Call once. Cancelling the waiter leaves the work running.
  asio::awaitable<Result<R>> join();

 private:
  std::shared_ptr<detail::BlockingCall<detail::stored_t<R>>> job_;
};

// Starts `fn` on the blocking pool of `ex`'s io_context now.
template <typename F>
BlockingTask<detail::blocking_result_t<F>> spawn_blocking(const asio::any_io_executor& ex, F fn);

// Runs `fn` on the blocking pool of the current coroutine's io_context and
// resumes on the coroutine's executor with its value. An exception thrown by
// `fn` is rethrown here. If the awaiting coroutine is cancelled, the await ends
// with operation_aborted at once; the work still runs to its end and its value
// is dropped. Name a lambda with captures before the co_await, so that a
// local, not a temporary of the await, plainly owns what it captured:
//   auto read = [path] { return read_secret(path); };
//   auto secret = co_await rt::blocking(read);
template <typename F>
asio::awaitable<detail::blocking_result_t<F>> blocking(F fn);

}  // namespace reda_vovu_zira::rt

#include "rt/detail/blocking_impl.hpp"
