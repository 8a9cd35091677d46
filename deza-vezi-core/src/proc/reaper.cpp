/*
 * Runs one background thread that reaps adopted children. adopt adds an Orphan under the mutex,
 * starts the thread when it is first needed and wakes it through an eventfd. Each round, run
 * rebuilds its poll set from the list and waits until the wake descriptor or any orphan's pidfd is
 * readable. It then calls waitpid without blocking for each orphan and drops the ones reaped or no
 * longer its children. The Reaper is a never-destroyed singleton, so the detached thread never
 * uses a destroyed object.
 */
#include "proc/reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "log.hpp"

namespace reda_vovu_zira::proc::detail {
namespace {

struct Orphan {
  pid_t pid;
  Fd pidfd;
};

class Reaper {
 public:
  void adopt(pid_t pid, Fd pidfd) {
    std::lock_guard lock(mu_);
    // The cheap case: already exited.
    int st = 0;
    // A nonzero result means the child was reaped just now or waitpid failed (for example ECHILD);
    // either way nothing is kept, and the pidfd closes as its Fd leaves scope.
    if (::waitpid(pid, &st, WNOHANG) != 0) return;  // reaped, or not ours any more
    orphans_.push_back(Orphan{pid, std::move(pidfd)});
    if (!started_) {
      // If eventfd fails, wake_ stays invalid; poll then skips the negative descriptor and run
      // checks every 100 ms.
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      try {
        std::thread([this] { run(); }).detach();
        // started_ is set only once the thread exists, so a failed start is tried again by the
        // next adopt while the orphan stays listed.
        started_ = true;
      } catch (const std::system_error&) {
        log::get("reda_vovu_zira::proc")->warn("cannot start the reaper thread; a dropped child may stay a zombie");
        return;
      }
    }
    if (wake_) {
      std::uint64_t one = 1;
      // Writing to the eventfd makes poll return so the new pidfd joins the set on the next round.
      ssize_t n = ::write(wake_.get(), &one, sizeof one);
      (void)n;
    }
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return orphans_.size();
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      // Recomputed each round: a timeout is needed when there is no eventfd or when any orphan
      // lacks a pidfd.
      bool need_polling = !wake_;
      fds.clear();
      {
        std::lock_guard lock(mu_);
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const Orphan& o : orphans_) {
          if (o.pidfd) fds.push_back({o.pidfd.get(), POLLIN, 0});
          else need_polling = true;
        }
      }
      // Without a pidfd an orphan is checked every 100 ms.
      int n = ::poll(fds.data(), fds.size(), need_polling ? 100 : -1);
      // A poll error other than EINTR waits 100 ms before the next round, so the loop does not
      // spin.
      if (n < 0 && errno != EINTR) ::usleep(100 * 1000);
      // Reading drains the eventfd counter, so the next poll blocks again.
      if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t v;
        ssize_t r = ::read(fds[0].fd, &v, sizeof v);
        (void)r;
      }
      std::lock_guard lock(mu_);
      for (auto it = orphans_.begin(); it != orphans_.end();) {
        int st = 0;
        pid_t r = ::waitpid(it->pid, &st, WNOHANG);
        // ECHILD means the pid is no longer this process's child; keeping it would check it
        // forever.
        if (r == it->pid || (r < 0 && errno == ECHILD)) it = orphans_.erase(it);
        else ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<Orphan> orphans_;
  Fd wake_;
  bool started_ = false;
};

Reaper& reaper() {
  // Never destroyed: the thread may outlive static destruction.
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

void adopt_orphan(pid_t pid, Fd pidfd) noexcept {
  try {
    reaper().adopt(pid, std::move(pidfd));
  } catch (...) {
    // Out of memory: the child stays a zombie until the node exits.
  }
}

std::size_t orphans_pending() { return reaper().pending(); }

}  // namespace reda_vovu_zira::proc::detail
