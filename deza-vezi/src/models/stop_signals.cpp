#include "models/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "llama/decision.hpp"
#include "llama/runtime.hpp"
#include "llama/server.hpp"

namespace deza_vezi::models {

namespace llama = reda_vovu_zira::llama;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long the servers' holders get to reap them after they were killed.
constexpr auto kStopReapWait = std::chrono::seconds(5);

int g_stop_pipe[2] = {-1, -1};
struct sigaction g_stop_old[3];
std::atomic<bool> g_stop_arrived{false};

void stop_on_signal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void stop_and_exit(int signo) {
  g_stop_arrived = true;
  // Starts in progress give up and every server process is killed now;
  // the slots let go of theirs, and a stream that still holds one reaps it
  // as soon as its read fails.
  llama::server::abandon_starts();
  llama::runtime::shutdown_server();
  llama::decision::shutdown_decision_server();
  const auto deadline = std::chrono::steady_clock::now() + kStopReapWait;
  while (llama::server::live_servers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::_exit(128 + signo);
}

void stop_watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_stop_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    stop_and_exit(byte);
  }
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = stop_on_signal;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &g_stop_old[i]);
  installed_ = true;
  watcher_ = std::thread(stop_watch);
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  settle();
  const unsigned char quit = 0;
  [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &quit, 1);
  watcher_.join();
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &g_stop_old[i], nullptr);
  ::close(g_stop_pipe[0]);
  ::close(g_stop_pipe[1]);
  g_stop_pipe[0] = g_stop_pipe[1] = -1;
}

bool StopSignals::stopping() { return g_stop_arrived.load(); }

void StopSignals::settle() {
  if (!g_stop_arrived.load()) return;
  for (;;) ::pause();
}

}  // namespace deza_vezi::models
