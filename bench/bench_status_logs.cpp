// `deza-vezi logs` and `deza-vezi status --json` as whole processes, each in
// one loop beside its raw peer so both see the same load: `logs -n 50` over a
// 100 MB journal beside `tail -n 50`, `logs --acp` over a journal holding no
// ACP record beside `grep -c`, `status --json` beside `deza-vezi version` and
// `cat status.json`; and the peak memory of `logs -n 50` over a 1 GB journal.
//
// The program is found through DEZA_VEZI_BIN, else next to this benchmark in
// the build tree (../deza-vezi/deza-vezi). The journals are written once per
// run into a temporary profile (DEZA_VEZI_BENCH_DIR to keep them elsewhere).
#include "program.hpp"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench_support::program;

struct Ran {
  int status = -1;
  double wall_ms = 0;
  double cpu_ms = 0;
  double max_rss_mib = 0;
};

// Runs argv with its output on /dev/null in the environment `env`.
Ran run_quietly(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Ran r;
  pid_t pid = -1;
  auto t0 = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  r.max_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// One profile with a journal of about `bytes` of tool, inference and
// transcription records (no ACP record) and a live record.
struct Fixture {
  fs::path dir;
  std::vector<std::string> env;

  explicit Fixture(std::uint64_t bytes, const std::string& name) {
    const char* base = std::getenv("DEZA_VEZI_BENCH_DIR");
    dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) / ("dv-bench-" + name);
    fs::create_directories(dir);
    auto journal = dir / "logs.jsonl";
    std::error_code ec;
    if (fs::file_size(journal, ec) < bytes || ec) {
      std::FILE* f = std::fopen(journal.c_str(), "wb");
      std::string block;
      std::uint64_t written = 0;
      for (std::uint64_t i = 0; written < bytes; ++i) {
        const char* kinds[] = {"tool", "inference", "transcribe"};
        block += "{\"ts\":" + std::to_string(1700000000000ull + i) + ",\"kind\":\"" + kinds[i % 3] +
                 "\",\"entry\":{\"tool\":\"echo\",\"model\":\"qwen3-4b\",\"status\":\"ok\",\"durationMs\":" +
                 std::to_string(i % 977) + ",\"promptTokens\":120,\"completionTokens\":45,\"toolsCalled\":1}}\n";
        if (block.size() >= (1 << 20)) {
          std::fwrite(block.data(), 1, block.size(), f);
          written += block.size();
          block.clear();
        }
      }
      std::fclose(f);
    }
    std::FILE* c = std::fopen((dir / "config.toml").c_str(), "wb");
    std::fputs("api_url = \"http://127.0.0.1:9/api\"\ndevice_name = \"bench\"\ntoken_store = \"file\"\n", c);
    std::fclose(c);
    std::FILE* s = std::fopen((dir / "status.json").c_str(), "wb");
    std::fputs("{\n  \"pid\": 1,\n  \"running\": false,\n  \"started_at\": 1,\n  \"updated_at\": 2,\n  \"ws\": \"closed\"\n}",
               s);
    std::fclose(s);
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DEZA_VEZI_", 0) == 0 && entry.rfind("DEZA_VEZI_BIN=", 0) != 0) continue;
      env.push_back(entry);
    }
    env.push_back("DEZA_VEZI_DIR=" + dir.string());
  }
  std::string journal() const { return (dir / "logs.jsonl").string(); }
};

const Fixture& hundred_mb() {
  static Fixture f(100ull << 20, "100mb");
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs the commands in turn every iteration and reports each median wall time
// (ms) under its label, plus the ratios the targets are stated in.
void side_by_side(benchmark::State& state, const Fixture& fx,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& commands) {
  std::vector<std::vector<double>> wall(commands.size()), rss(commands.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Ran r = run_quietly(commands[i].second, fx.env);
      if (r.status != 0 && !(commands[i].first == "grep" && r.status == 1)) {
        state.SkipWithError(("unexpected exit status from " + commands[i].first).c_str());
        return;
      }
      wall[i].push_back(r.wall_ms);
      rss[i].push_back(r.max_rss_mib);
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    state.counters[commands[i].first + "_ms"] = median(wall[i]);
    state.counters[commands[i].first + "_rss_mib"] = median(rss[i]);
  }
  if (commands.size() >= 2) state.counters["ratio_0_to_1"] = median(wall[0]) / median(wall[1]);
  if (commands.size() >= 2) state.counters["extra_0_over_1_ms"] = median(wall[0]) - median(wall[1]);
}

void BM_Logs50Over100MB(benchmark::State& state) {
  const auto& fx = hundred_mb();
  side_by_side(state, fx,
               {{"logs", {program(), "logs", "-n", "50"}},
                {"version", {program(), "version"}},
                {"tail", {"tail", "-n", "50", fx.journal()}}});
}

void BM_LogsAcpOver100MB(benchmark::State& state) {
  const auto& fx = hundred_mb();
  side_by_side(state, fx,
               {{"logs_acp", {program(), "logs", "--acp"}}, {"grep", {"grep", "-c", "\"kind\":\"acp\"", fx.journal()}}});
}

void BM_StatusJson(benchmark::State& state) {
  const auto& fx = hundred_mb();
  side_by_side(state, fx,
               {{"status", {program(), "status", "--json"}},
                {"version", {program(), "version"}},
                {"cat", {"cat", (fx.dir / "status.json").string()}}});
}

// Peak resident memory of `logs -n 50` (and of `logs --acp`, which reads the
// whole journal) over 1 GB.
void BM_LogsMemoryOver1GB(benchmark::State& state) {
  static Fixture fx(1ull << 30, "1gb");
  side_by_side(state, fx, {{"logs", {program(), "logs", "-n", "50"}}, {"logs_acp", {program(), "logs", "--acp"}}});
}

}  // namespace

BENCHMARK(BM_Logs50Over100MB)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LogsAcpOver100MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LogsMemoryOver1GB)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
