// The async runtime: one io_context run by N worker threads (the multi-threaded
// runtime) with its elastic blocking pool, or run by the calling thread alone
// (worker_threads = 0) for commands that drive one task with block_on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/blocking.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

// Hardware threads, at least 1.
std::size_t default_worker_threads();

struct RuntimeOptions {
  std::size_t worker_threads = default_worker_threads();  // 0: driven by block_on on the calling thread
  BlockingLimits blocking{};
  // On shutdown, how long aborted tasks get to unwind, and how long idle
  // blocking threads get to exit.
  std::chrono::milliseconds shutdown_grace{2'000};
  std::string thread_name = "dv-worker";  // at most 15 bytes are shown by the OS
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // A runtime without worker threads: block_on drives it from the calling thread.
  static RuntimeOptions current_thread();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  [[nodiscard]] asio::io_context& context() noexcept { return ctx_; }
  [[nodiscard]] asio::any_io_executor executor() noexcept { return ctx_.get_executor(); }
  [[nodiscard]] BlockingPool& blocking_pool();
  [[nodiscard]] std::size_t worker_threads() const noexcept { return workers_.size(); }

  Task spawn(asio::awaitable<void> body, std::string name = "task") {
    return rt::spawn(executor(), std::move(body), std::move(name));
  }
  template <typename F>
  requires(std::is_invocable_r_v<asio::awaitable<void>, F&> &&
           !std::is_same_v<std::decay_t<F>, asio::awaitable<void>>) Task spawn(F fn, std::string name = "task") {
    return rt::spawn(executor(), std::move(fn), std::move(name));
  }

  // Runs `task` on a strand of this runtime and waits for it on the calling
  // thread (which runs the io_context itself when there are no workers).
  // Returns its value or rethrows its exception. Not from a worker thread.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Aborts every spawned task still running and gives them shutdown_grace to
  // unwind, stops the io_context, joins the workers and closes the blocking
  // pool. Idempotent; the destructor calls it.
  void shutdown();

 private:
  // Runs the io_context on this thread until `done()` holds (no workers).
  void drive(const std::function<bool()>& done);

  RuntimeOptions options_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  };
  auto out = std::make_shared<Outcome>();
  // The value is stored by the coroutine itself, so T needs no default constructor.
  auto body = [](std::shared_ptr<Outcome> o, asio::awaitable<T> t) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      auto v = co_await std::move(t);
      std::lock_guard lk(o->mu);
      o->value.emplace(std::move(v));
    }
  };
  asio::co_spawn(asio::make_strand(ctx_.get_executor()), body(out, std::move(task)), [out](std::exception_ptr e) {
    std::lock_guard lk(out->mu);
    out->error = e;
    out->done = true;
    out->cv.notify_all();
  });
  if (workers_.empty()) {
    drive([&] {
      std::lock_guard lk(out->mu);
      return out->done;
    });
  } else {
    std::unique_lock lk(out->mu);
    out->cv.wait(lk, [&] { return out->done; });
  }
  std::lock_guard lk(out->mu);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

}  // namespace reda_vovu_zira::rt
