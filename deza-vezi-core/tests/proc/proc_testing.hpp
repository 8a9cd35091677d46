// Helpers for the child-process tests: drive a coroutine to its end, look
// for our own zombies and for live processes in /proc.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proc_testing {

// Runs the awaitable made by `make` on a fresh io_context and returns its value.
template <typename Make>
auto drive(boost::asio::io_context& io, Make&& make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
inline char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return 0;
  return s[close + 2];
}

// Alive: present and neither zombie nor dead.
inline bool alive(pid_t pid) {
  char st = state_of(pid);
  return st != 0 && st != 'Z' && st != 'X';
}

// Children of this process that are zombies (exited, never reaped).
inline std::vector<pid_t> our_zombies() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/status");
    std::string line, state, ppid;
    while (std::getline(f, line)) {
      if (line.rfind("State:", 0) == 0) state = line;
      if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
    }
    auto trimmed = ppid.substr(ppid.find_first_not_of(" \t") == std::string::npos ? 0 : ppid.find_first_not_of(" \t"));
    if (trimmed == me && state.find('Z') != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  long v;
  while (in >> v) out.push_back(static_cast<pid_t>(v));
  return out;
}

}  // namespace proc_testing
