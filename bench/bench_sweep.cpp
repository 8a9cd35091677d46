// The orphan sweep's scan of the process table with about 2,000 extra
// processes running, side by side in the same run with procps `ps` printing
// every process's arguments and environment (`ps axeww -o pid=,args=`), the
// two alternating so that a busy machine slows both alike; and the whole
// `deza-vezi acp ps` command in the same crowd, beside the same `ps`.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acp/sweep.hpp"
#include "program.hpp"

namespace {

namespace sweep = reda_vovu_zira::acp::sweep;
using Clock = std::chrono::steady_clock;


// About 2,000 idle `sleep` processes, half of them carrying agent marks.
class Crowd {
 public:
  explicit Crowd(int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/tmp"};
      if (i % 2 == 0) {
        env.push_back("DEZA_VEZI_ACP_AGENT=bench-" + std::to_string(i));
        env.push_back("DEZA_VEZI_ACP_NODE_PID=" + std::to_string(::getpid()));
      }
      std::vector<char*> e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      char prog[] = "sleep";
      char arg[] = "600";
      char* argv[] = {prog, arg, nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv, e.data()) == 0) pids_.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) {
      int st = 0;
      ::waitpid(p, &st, 0);
    }
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// `ps` run to its end with its output read and dropped.
void run_ps() {
  FILE* f = ::popen("ps axeww -o pid=,args= 2>/dev/null", "r");
  if (!f) return;
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, f) > 0) {
  }
  ::pclose(f);
}

void BM_SweepScanBesidePs(benchmark::State& state) {
  Crowd crowd(2000);
  double scan_ms = 0, ps_ms = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = sweep::scan();
    auto t1 = Clock::now();
    run_ps();
    auto t2 = Clock::now();
    found = s.found.size();
    benchmark::DoNotOptimize(s.unmarked);
    scan_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ps_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["processes_spawned"] = static_cast<double>(crowd.size());
  state.counters["marked_found"] = static_cast<double>(found);
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["ps_ms"] = ps_ms / n;
  state.counters["scan_over_ps"] = ps_ms > 0 ? scan_ms / ps_ms : 0;
}
BENCHMARK(BM_SweepScanBesidePs)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// `deza-vezi acp ps` run to its end, its output read and dropped; false when
// it did not succeed.
bool run_acp_ps(const std::string& program) {
  const std::string command = "'" + program + "' acp ps 2>/dev/null";
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return false;
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, f) > 0) {
  }
  return ::pclose(f) == 0;
}

void BM_AcpPsCommandBesidePs(benchmark::State& state) {
  Crowd crowd(2000);
  const std::string program = bench_support::program();
  double command_ms = 0, ps_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const bool ok = run_acp_ps(program);
    auto t1 = Clock::now();
    run_ps();
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("`acp ps` failed");
      break;
    }
    command_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ps_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["processes_spawned"] = static_cast<double>(crowd.size());
  state.counters["acp_ps_ms"] = command_ms / n;
  state.counters["ps_ms"] = ps_ms / n;
  state.counters["acp_ps_over_ps"] = ps_ms > 0 ? command_ms / ps_ms : 0;
}
BENCHMARK(BM_AcpPsCommandBesidePs)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
