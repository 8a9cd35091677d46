// Spawn-and-reap of /bin/true: the child-process layer (posix_spawn with its
// signal, descriptor and group settings, a pidfd, an Asio wait) side by side
// with a bare posix_spawn + waitpid loop, in the same run.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proc/capture.hpp"
#include "proc/child.hpp"

namespace asio = boost::asio;
namespace proc = reda_vovu_zira::proc;

namespace {

// These are the same two variables as the raw envp arrays below, so the raw and layered children
// start with equal environments.
const proc::env::Env kEnv{{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};

// This is the baseline: posix_spawn with no file actions and no attributes. The program, argument
// and environment strings sit in writable char arrays because posix_spawn takes char* arrays.
void BM_RawPosixSpawnWaitpid(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  char path[] = "PATH=/usr/bin:/bin";
  char lang[] = "LANG=C";
  char* envp[] = {lang, path, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, envp) != 0) state.SkipWithError("posix_spawn failed");
    int st = 0;
    ::waitpid(pid, &st, 0);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_RawPosixSpawnWaitpid)->UseRealTime();

// One io_context serves every iteration; each spawn registers its wait on it.
void BM_LayerSpawnAsyncWait(benchmark::State& state) {
  asio::io_context io;
  proc::Command cmd("/bin/true");
  cmd.env = kEnv;
  for (auto _ : state) {
    auto child = proc::spawn(io.get_executor(), cmd);
    if (!child.ok()) {
      state.SkipWithError("spawn failed");
      break;
    }
    // The coroutine captures child by reference; this holds because io.run() below returns only
    // after the wait has finished, before child leaves scope.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto st = co_await child->wait();
      benchmark::DoNotOptimize(st.ok());
    }, asio::detached);
    // restart is needed because the previous run() stopped once it ran out of work; without it the
    // next run() would return at once and the wait would never complete.
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_LayerSpawnAsyncWait)->UseRealTime();

void BM_LayerRunCapture(benchmark::State& state) {
  proc::Command cmd("/bin/true");
  cmd.env = kEnv;
  // The child runs in a new process group, and run_capture blocks until it exits or the 5000 ms
  // timeout passes.
  cmd.group = proc::Group::new_group;
  proc::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(5000);
  for (auto _ : state) {
    auto r = proc::run_capture(cmd, opts);
    if (!r.ok()) state.SkipWithError("run_capture failed");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_LayerRunCapture)->UseRealTime();

// Both loops in one, alternating every iteration, so that the load of a busy
// machine hits both alike: counters give the mean of each and their ratio.
void BM_PairedLayerOverRaw(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  proc::Command cmd("/bin/true");
  cmd.env = kEnv;
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  char path[] = "PATH=/usr/bin:/bin";
  char lang[] = "LANG=C";
  char* envp[] = {lang, path, nullptr};
  // These hold the summed raw and layered durations, and t1 splits each iteration between them.
  Clock::duration raw{}, layer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    pid_t pid;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, envp) != 0) state.SkipWithError("posix_spawn failed");
    int st = 0;
    ::waitpid(pid, &st, 0);
    auto t1 = Clock::now();
    auto child = proc::spawn(io.get_executor(), cmd);
    if (!child.ok()) {
      state.SkipWithError("spawn failed");
      break;
    }
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await child->wait(); }, asio::detached);
    io.restart();
    io.run();
    auto t2 = Clock::now();
    raw += t1 - t0;
    layer += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["layer_us"] = std::chrono::duration<double, std::micro>(layer).count() / n;
  // Both totals cover the same iterations, so this ratio equals the ratio of the means. For
  // example, 0.4 s raw and 0.6 s layered over 400 iterations give raw_us 1000, layer_us 1500 and
  // layer_over_raw 1.5.
  state.counters["layer_over_raw"] = std::chrono::duration<double>(layer).count() / std::chrono::duration<double>(raw).count();
}
// A fixed 400 iterations gives each mean the same sample count from run to run.
BENCHMARK(BM_PairedLayerOverRaw)->UseRealTime()->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
