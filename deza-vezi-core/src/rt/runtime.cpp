#include "rt/runtime.hpp"

#include <pthread.h>

#include "log.hpp"
#include "rt/detail/task_registry.hpp"

namespace reda_vovu_zira::rt {

std::size_t default_worker_threads() {
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

RuntimeOptions Runtime::current_thread() {
  RuntimeOptions o;
  o.worker_threads = 0;
  return o;
}

// One worker (or block_on's own thread) runs the io_context alone: telling
// Asio so lets a handler's posts from that thread skip the shared queue's
// lock and the wake-up of another runner. Posts from other threads (the
// blocking pool's completions) still go through the locked queue.
Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), ctx_(options_.worker_threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
  asio::use_service<BlockingPool>(ctx_).configure(options_.blocking);
  detail::set_one_runner(ctx_, options_.worker_threads <= 1);
  work_.emplace(ctx_.get_executor());
  workers_.reserve(options_.worker_threads);
  std::string thread_name = options_.thread_name.substr(0, 15);
  for (std::size_t i = 0; i < options_.worker_threads; ++i) {
    workers_.emplace_back([this, thread_name] {
      ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw out of the io_context; keep the worker alive.
          log::get("reda_vovu_zira::rt")->error("runtime worker: handler failed: {}", e.what());
        } catch (...) {
          log::get("reda_vovu_zira::rt")->error("runtime worker: handler failed: unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

BlockingPool& Runtime::blocking_pool() { return asio::use_service<BlockingPool>(ctx_); }

void Runtime::drive(const std::function<bool()>& done) {
  while (!done()) {
    if (ctx_.stopped()) ctx_.restart();
    ctx_.run_one();
  }
}

void Runtime::shutdown() {
  std::lock_guard lk(shutdown_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  // Abort what still runs and let it unwind while the workers are up.
  if (detail::abort_all_tasks(ctx_) != 0) {
    if (workers_.empty()) {
      while (detail::live_tasks(ctx_) != 0 && std::chrono::steady_clock::now() < deadline) {
        if (ctx_.stopped()) ctx_.restart();
        ctx_.run_one_until(deadline);
      }
    } else {
      detail::wait_tasks_finished(ctx_, deadline);
    }
    if (auto left = detail::live_tasks(ctx_); left != 0)
      log::get("reda_vovu_zira::rt")->warn("runtime shutdown: {} task(s) did not unwind in time", left);
  }
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  auto now = std::chrono::steady_clock::now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                             : std::chrono::milliseconds(0);
  blocking_pool().close(std::max(left, std::chrono::milliseconds(100)));
}

}  // namespace reda_vovu_zira::rt
