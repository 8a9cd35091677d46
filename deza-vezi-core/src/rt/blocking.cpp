#include "rt/blocking.hpp"

#include <pthread.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

struct PoolState {
  std::mutex mu;
  std::condition_variable work;    // a job was queued, or the pool closed
  std::condition_variable exited;  // a thread exited
  BlockingLimits limits;
  std::deque<std::shared_ptr<BlockingJob>> queue;
  std::unordered_map<std::uint64_t, std::weak_ptr<BlockingJob>> live;  // submitted, not finished
  std::uint64_t next_id = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
};

namespace {

void worker(const std::shared_ptr<PoolState>& st) {
  ::pthread_setname_np(::pthread_self(), "dv-blocking");
  std::unique_lock lk(st->mu);
  for (;;) {
    if (!st->queue.empty()) {
      auto job = std::move(st->queue.front());
      st->queue.pop_front();
      lk.unlock();
      job->run();
      auto id = job->pool_id;
      job.reset();  // whatever the job held goes outside the lock
      lk.lock();
      st->live.erase(id);
      continue;
    }
    if (st->closed) break;
    ++st->idle;
    bool woke = st->work.wait_for(lk, st->limits.keep_alive, [&] { return !st->queue.empty() || st->closed; });
    --st->idle;
    if (!woke) break;  // idle for keep_alive: retire
  }
  --st->threads;
  st->exited.notify_all();
}

}  // namespace
}  // namespace detail

BlockingPool::BlockingPool(asio::execution_context& ctx) : service(ctx), st_(std::make_shared<detail::PoolState>()) {}

BlockingPool::~BlockingPool() = default;

void BlockingPool::configure(const BlockingLimits& limits) {
  std::lock_guard lk(st_->mu);
  st_->limits = limits;
  if (st_->limits.max_threads == 0) st_->limits.max_threads = 1;
}

bool BlockingPool::submit(std::shared_ptr<detail::BlockingJob> job) {
  std::unique_lock lk(st_->mu);
  if (st_->closed) {
    lk.unlock();
    job->refuse();
    return false;
  }
  job->pool_id = st_->next_id++;
  st_->live.emplace(job->pool_id, job);
  st_->queue.push_back(job);
  if (st_->queue.size() > st_->idle && st_->threads < st_->limits.max_threads) {
    ++st_->threads;
    try {
      std::thread([st = st_] { detail::worker(st); }).detach();
      return true;
    } catch (const std::system_error& e) {
      --st_->threads;
      log::get("reda_vovu_zira::rt")->warn("blocking pool: cannot start a thread: {}", e.what());
      if (st_->threads == 0) {
        st_->queue.pop_back();
        st_->live.erase(job->pool_id);
        lk.unlock();
        job->refuse();
        return false;
      }
    }
  }
  st_->work.notify_one();
  return true;
}

bool BlockingPool::close(std::chrono::milliseconds grace) {
  std::deque<std::shared_ptr<detail::BlockingJob>> refused;
  bool all_exited = false;
  {
    std::unique_lock lk(st_->mu);
    st_->closed = true;
    refused.swap(st_->queue);
    for (auto& j : refused) st_->live.erase(j->pool_id);
    st_->work.notify_all();
    all_exited = st_->exited.wait_for(lk, grace, [&] { return st_->threads == 0; });
    if (!all_exited)
      log::get("reda_vovu_zira::rt")
          ->warn("blocking pool: {} thread(s) still busy at shutdown; they finish on their own", st_->threads);
  }
  for (auto& j : refused) j->refuse();
  return all_exited;
}

void BlockingPool::shutdown() {
  // The io_context is being destroyed: nothing may complete into it after
  // this, so refuse what has not started and drop the waiters of what runs.
  std::vector<std::shared_ptr<detail::BlockingJob>> running;
  std::deque<std::shared_ptr<detail::BlockingJob>> queued;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    queued.swap(st_->queue);
    for (auto& [_, w] : st_->live)
      if (auto j = w.lock()) running.push_back(std::move(j));
    st_->live.clear();
    st_->work.notify_all();
  }
  for (auto& j : queued) j->drop_waiters();
  for (auto& j : running) j->drop_waiters();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

asio::execution_context::id BlockingPool::id;

BlockingPool& blocking_pool(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

}  // namespace reda_vovu_zira::rt
