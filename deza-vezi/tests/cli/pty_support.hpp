// Runs a function or a program with its standard streams on a real
// pseudo-terminal, and collects everything the terminal receives.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pty_test {

// A child process on a new pseudo-terminal (its controlling terminal and its
// three standard streams). Output post-processing is off, so "\n" arrives as
// written. A thread collects the output until every holder of the terminal is
// gone; the destructor kills and reaps a child that is still running.
class OnPty {
 public:
  // `child` runs in the forked child, which then exits with its result.
  // `raw`: no line editing, echo or signal keys; otherwise the terminal
  // behaves as a person's does (lines, echo, Ctrl-C, Ctrl-D; "\n" is sent
  // as "\r\n"). `size`: the window size the terminal reports from the start.
  explicit OnPty(const std::function<int()>& child, bool raw_mode = true, std::optional<struct winsize> size = {}) {
    struct termios raw {};
    ::cfmakeraw(&raw);
    pid_ = ::forkpty(&master_, nullptr, raw_mode ? &raw : nullptr, size ? &*size : nullptr);
    if (pid_ == 0) ::_exit(child());
    if (pid_ > 0) reader_ = std::thread([this] { collect(); });
  }
  ~OnPty() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  OnPty(const OnPty&) = delete;
  OnPty& operator=(const OnPty&) = delete;

  bool started() const { return pid_ > 0; }
  // Types `keys` on the terminal's keyboard.
  void type(std::string_view keys) const {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }

  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Polls until the output holds `needle` or `limit` passes.
  bool wait_text(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (text().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The exit status (128 + signal when killed), or none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // The output once the terminal is closed by everyone (bounded by `limit`).
  std::string all_text(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text();
  }

 private:
  void collect() {
    while (!stop_) {
      struct pollfd p {master_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: no process holds the terminal open any more
    }
    done_ = true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread reader_;
};

}  // namespace pty_test
