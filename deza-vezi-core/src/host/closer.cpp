#include "host/closer.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace reda_vovu_zira::host {
namespace {

class Closer {
 public:
  void hand_over(UniqueFd fd) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        lock.unlock();
        fd.reset();
        return;
      }
    }
    queue_.push_back(fd.get());
    (void)fd.release();
    ++handed_;
    // Woken after the lock is let go, so that it does not wake only to wait
    // for the lock; a thread that is busy closing finds the queue on its own.
    const bool idle = idle_;
    lock.unlock();
    if (idle) wake_.notify_one();
  }

  void wait() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = handed_;
    done_.wait(lock, [&] { return closed_ >= target; });
  }

 private:
  void run() {
    std::vector<int> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      idle_ = false;
      batch.swap(queue_);
      lock.unlock();
      for (int fd : batch) ::close(fd);
      const auto count = batch.size();
      batch.clear();
      lock.lock();
      closed_ += count;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<int> queue_;
  std::uint64_t handed_ = 0;
  std::uint64_t closed_ = 0;
  bool started_ = false;
  bool idle_ = false;  // the thread waits for the queue (under mu_)
};

Closer& closer() {
  // Never destroyed: the thread may outlive static destruction.
  static Closer* c = new Closer();
  return *c;
}

}  // namespace

void close_later(UniqueFd fd) noexcept {
  if (!fd) return;
  try {
    closer().hand_over(std::move(fd));
  } catch (...) {
    // Out of memory: `fd` closes here as it goes out of scope.
  }
}

void wait_closed() { closer().wait(); }

}  // namespace reda_vovu_zira::host
