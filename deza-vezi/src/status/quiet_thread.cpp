#include "status/quiet_thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace deza_vezi::status {

namespace {

// Per thread on Linux: only the calling thread is lowered, to the lowest nice
// value, which still leaves it a share of a busy processor (about 1/70th
// beside each ordinary thread that wants it) and its writes their ordinary
// I/O class. Not the idle policy: a thread under it gets about 1/340th, is
// set aside whenever any other thread wakes, and its I/O waits behind all
// other I/O; a shutdown waiting on its write then waited minutes on a busy
// machine, and the thread can never be raised again without privilege.
void lower_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

}  // namespace

struct QuietThread::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // under mu
  bool open = false;                       // takes jobs (under mu)
  std::thread thread;

  void run() {
    ::pthread_setname_np(::pthread_self(), "dv-status");
    lower_priority();
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return !jobs.empty() || !open; });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // its captures go before the next wait
      lk.lock();
    }
  }
};

QuietThread::QuietThread() : st_(std::make_shared<State>()) {
  st_->open = true;
  try {
    st_->thread = std::thread([st = st_.get()] { st->run(); });
  } catch (const std::system_error&) {
    st_->open = false;
  }
}

QuietThread::~QuietThread() {
  {
    std::lock_guard lk(st_->mu);
    st_->open = false;
  }
  st_->wake.notify_all();
  if (st_->thread.joinable()) st_->thread.join();
}

bool QuietThread::valid() const { return st_->thread.joinable(); }

Writer::Runner QuietThread::runner() const {
  return [st = st_](std::function<void()> job) {
    {
      std::lock_guard lk(st->mu);
      if (st->open) {
        st->jobs.push_back(std::move(job));
        st->wake.notify_one();
        return;
      }
    }
    job = nullptr;  // dropped unrun, here
  };
}

}  // namespace deza_vezi::status
