#include "rt/blocking.hpp"

#include <pthread.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

struct PoolState {
  std::mutex mu;
  std::condition_variable work;    // a job was queued, or the pool closed
  std::condition_variable exited;  // a thread left its loop
  BlockingLimits limits;
  std::deque<std::shared_ptr<BlockingJob>> queue;
  std::unordered_map<std::uint64_t, std::weak_ptr<BlockingJob>> live;  // submitted, not finished
  std::uint64_t next_id = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
  // The handles of the threads in their loop, and of those that left it.
  // A thread is over only once its exit has run the thread-exit clean-up of
  // the libraries it used (OpenSSL's per-thread error queue and random
  // generators, for one); only a join waits for that. A thread leaving its
  // loop joins the ones that left before it, and close() joins the rest.
  std::list<std::thread> running;
  std::list<std::thread> ended;

  // Handles still here belong to threads nobody waits for: busy past
  // close()'s grace, or the last one to leave, which holds this state until
  // it ends. They end on their own.
  ~PoolState() {
    for (auto* handles : {&running, &ended})
      for (auto& t : *handles)
        if (t.joinable()) t.detach();
  }
};

namespace {

void worker(const std::shared_ptr<PoolState>& st, std::list<std::thread>::iterator self) {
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
  std::list<std::thread> earlier;
  earlier.splice(earlier.end(), st->ended);
  st->ended.splice(st->ended.end(), st->running, self);
  st->exited.notify_all();
  lk.unlock();
  for (auto& t : earlier) t.join();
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
    auto self = st_->running.end();
    try {
      // The slot first: once the thread runs, nothing can fail.
      self = st_->running.emplace(st_->running.end());
      *self = std::thread([st = st_, self] { detail::worker(st, self); });
      return true;
    } catch (const std::exception& e) {
      if (self != st_->running.end()) st_->running.erase(self);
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
  std::list<std::thread> ended;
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
    ended.splice(ended.end(), st_->ended);
  }
  // Out of their loop, they have only their exit left to run.
  for (auto& t : ended) t.join();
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
