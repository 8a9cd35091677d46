// Host utilities side by side with their raw peers: atomic::replace against a
// bare open/write/fsync/rename of the same bytes, logs::append against a bare
// O_APPEND write, and `deza-vezi version` against /bin/true.
#include "program.hpp"
#include "scratch.hpp"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "atomic.hpp"
#include "host/paths.hpp"
#include "logs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench_support::Scratch;

const std::string kPage(4096, 'x');

using Clock = std::chrono::steady_clock;

// Runs `ours` and `peer` alternately, so a busy machine slows both alike, and
// reports each one's mean time and their ratio.
template <typename Ours, typename Peer>
void side_by_side(benchmark::State& state, double unit, const char* unit_name, Ours&& ours, Peer&& peer) {
  double t_ours = 0, t_peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!ours()) {
      state.SkipWithError("our side failed");
      return;
    }
    auto t1 = Clock::now();
    if (!peer()) {
      state.SkipWithError("peer failed");
      return;
    }
    auto t2 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_peer += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string("ours_") + unit_name] = t_ours / n * unit;
  state.counters[std::string("peer_") + unit_name] = t_peer / n * unit;
  state.counters["ratio"] = t_peer > 0 ? t_ours / t_peer : 0;
  state.counters[std::string("diff_") + unit_name] = (t_ours - t_peer) / n * unit;
}

// atomic::replace of 4 KiB against the bare open/write/fsync/close/rename of
// the same bytes (plus the directory fsync for the durable form).
void BM_AtomicReplace4K_vs_Raw(benchmark::State& state) {
  Scratch s;
  const bool durable = state.range(0) != 0;
  const fs::path target = s.dir / "state.json";
  const fs::path raw_target = s.dir / "raw.json";
  const fs::path raw_tmp = s.dir / "raw.tmp";
  side_by_side(
      state, 1e6, "us", [&] { return reda_vovu_zira::atomic::replace(target, kPage, 0600, durable).ok(); },
      [&] {
        int fd = ::open(raw_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::write(fd, kPage.data(), kPage.size()) == static_cast<ssize_t>(kPage.size()) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok && ::rename(raw_tmp.c_str(), raw_target.c_str()) == 0;
        if (ok && durable) {
          int d = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ok = d >= 0 && ::fsync(d) == 0;
          if (d >= 0) ::close(d);
        }
        return ok;
      });
  state.SetLabel(durable ? "durable" : "not durable");
}
BENCHMARK(BM_AtomicReplace4K_vs_Raw)->Arg(0)->Arg(1)->UseRealTime();

const reda_vovu_zira::json::Json& sample_entry() {
  static const reda_vovu_zira::json::Json e = {
      {"tool", "filesystem__read_file"}, {"server", "fs"}, {"status", "ok"}, {"durationMs", 12}, {"error", nullptr}};
  return e;
}

// logs::append of one "tool" record (trims included as they come) against
// open + one O_APPEND write of an equally long line + close.
void BM_LogsAppend_vs_RawAppend(benchmark::State& state) {
  Scratch s;
  reda_vovu_zira::host::Paths paths(s.dir / "ours");
  fs::create_directory(paths.dir());
  const fs::path raw = s.dir / "raw.jsonl";
  reda_vovu_zira::json::Json rec = {{"ts", 1700000000000ull}, {"kind", "tool"}, {"entry", sample_entry()}};
  const std::string line = reda_vovu_zira::json::compact(rec) + "\n";
  side_by_side(
      state, 1e6, "us",
      [&] {
        reda_vovu_zira::logs::append(paths, "tool", sample_entry());
        return true;
      },
      [&] {
        int fd = ::open(raw.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return ok;
      });
}
BENCHMARK(BM_LogsAppend_vs_RawAppend)->UseRealTime();

// The program built beside this benchmark (DEZA_VEZI_BIN overrides).
std::string program_path() { return bench_support::program(); }

// Spawns argv with its output on /dev/null and waits for it.
bool spawn_and_wait(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Wall time of `deza-vezi version` against /bin/true, both spawned from here.
// Target: under 3 ms, and within 2 ms of /bin/true.
void BM_ProgramVersion_vs_BinTrue(benchmark::State& state) {
  const std::string prog = program_path();
  side_by_side(
      state, 1e3, "ms", [&] { return spawn_and_wait({prog, "version"}); },
      [&] { return spawn_and_wait({"/bin/true"}); });
}
BENCHMARK(BM_ProgramVersion_vs_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
