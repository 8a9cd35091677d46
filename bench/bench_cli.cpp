// Start-up cost of the command line: `deza-vezi --help` and a usage error as
// whole processes, side by side with /bin/true, plus the in-process parse.
//
// The program is found through DEZA_VEZI_BIN, else next to this benchmark in
// the build tree (../deza-vezi/deza-vezi).
#include "program.hpp"
#include "side_by_side.hpp"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch.hpp"

extern char** environ;

namespace {

using bench_support::program;

// Runs argv with both output streams on /dev/null and returns its exit status;
// the child's CPU time (user + system, ms) goes to *cpu_ms when asked for.
int run_quietly(const std::vector<std::string>& argv, double* cpu_ms = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (cpu_ms != nullptr)
    *cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void spawn_loop(benchmark::State& state, const std::vector<std::string>& argv, int expected) {
  for (auto _ : state) {
    int status = run_quietly(argv);
    if (status != expected) {
      state.SkipWithError(("unexpected exit status " + std::to_string(status) + " from " + argv[0]).c_str());
      break;
    }
  }
}

void BM_BinTrue(benchmark::State& state) { spawn_loop(state, {"/bin/true"}, 0); }
void BM_Help(benchmark::State& state) { spawn_loop(state, {program(), "--help"}, 0); }
void BM_UsageError(benchmark::State& state) { spawn_loop(state, {program(), "logs", "-n", "five"}, 2); }
void BM_Version(benchmark::State& state) { spawn_loop(state, {program(), "version"}, 0); }

// Alternates a baseline program and the program in one loop so both see the
// same load, and reports the median wall time of each, their difference
// (ms) and ratio, and the children's median CPU time, which a busy machine
// disturbs less. Counters are named after the baseline (`true_ms`, `hello_ms`).
void against(benchmark::State& state, const std::vector<std::string>& baseline, const std::string& base_name,
             const std::vector<std::string>& argv, int expected) {
  using clock = std::chrono::steady_clock;
  bench_support::SideBySide samples;
  for (auto _ : state) {
    double ca = 0, cb = 0;
    auto t0 = clock::now();
    int a = run_quietly(baseline, &ca);
    auto t1 = clock::now();
    int b = run_quietly(argv, &cb);
    auto t2 = clock::now();
    if (a != 0 || b != expected) {
      state.SkipWithError("unexpected exit status");
      break;
    }
    samples.add(std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(), ca, cb);
  }
  samples.report(state, base_name);
}

void side_by_side(benchmark::State& state, const std::vector<std::string>& argv, int expected) {
  against(state, {"/bin/true"}, "true", argv, expected);
}

void BM_HelpVsTrue(benchmark::State& state) { side_by_side(state, {program(), "--help"}, 0); }

// The smallest dynamically linked C++ program (iostream, shared C++ runtime),
// built beside the benchmarks: the yardstick for the program's own start.
std::string hello_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "testing" / "programs" / "hello-cxx" / "hello-cxx").string();
}

void against_hello(benchmark::State& state, const std::vector<std::string>& argv) {
  const std::string hello = hello_program();
  if (!std::filesystem::exists(hello)) {
    state.SkipWithError("hello-cxx is not built");
    return;
  }
  against(state, {hello}, "hello", argv, 0);
}

void BM_VersionVsHello(benchmark::State& state) { against_hello(state, {program(), "version"}); }
void BM_HelpVsHello(benchmark::State& state) { against_hello(state, {program(), "--help"}); }
void BM_UsageErrorVsTrue(benchmark::State& state) { side_by_side(state, {program(), "logs", "-n", "five"}, 2); }

// The grammar build and a full parse of a long line, without a process.
void BM_ParseInProcess(benchmark::State& state) {
  const std::vector<std::string> args = {"deza-vezi", "acp",       "add",      "--id",     "g",    "--name",
                                         "Goose",     "--command", "npx",      "--arg",    "-y",   "--env",
                                         "A=1",       "--ask-tools", "--parallelism", "4", "--no-check"};
  for (auto _ : state) {
    auto line = deza_vezi::parse_command_line(args);
    benchmark::DoNotOptimize(line);
  }
}

}  // namespace

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UsageError)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HelpVsTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UsageErrorVsTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VersionVsHello)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HelpVsHello)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseInProcess)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
