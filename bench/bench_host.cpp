// Host utilities side by side with their raw peers: atomic::replace against a
// bare open/write/fsync/rename of the same bytes, logs::append against a bare
// O_APPEND write, and `deza-vezi version` against /bin/true.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "atomic.hpp"
#include "host/paths.hpp"
#include "logs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dv-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const std::string kPage(4096, 'x');

void BM_AtomicReplace4K(benchmark::State& state) {
  Scratch s;
  const bool durable = state.range(0) != 0;
  const fs::path target = s.dir / "state.json";
  for (auto _ : state) {
    auto st = reda_vovu_zira::atomic::replace(target, kPage, 0600, durable);
    if (!st.ok()) state.SkipWithError(st.error().c_str());
  }
  state.SetLabel(durable ? "durable" : "not durable");
}
BENCHMARK(BM_AtomicReplace4K)->Arg(0)->Arg(1)->UseRealTime();

// The raw peer: the same bytes through open/write/fsync/close/rename (and the
// directory fsync for the durable form), with nothing else.
void BM_RawWriteRename4K(benchmark::State& state) {
  Scratch s;
  const bool durable = state.range(0) != 0;
  const fs::path target = s.dir / "state.json";
  const fs::path tmp = s.dir / "state.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kPage.data(), kPage.size()) != static_cast<ssize_t>(kPage.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("raw write failed");
      break;
    }
    if (durable) {
      int d = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(d);
      ::close(d);
    }
  }
  state.SetLabel(durable ? "durable" : "not durable");
}
BENCHMARK(BM_RawWriteRename4K)->Arg(0)->Arg(1)->UseRealTime();

const reda_vovu_zira::json::Json& sample_entry() {
  static const reda_vovu_zira::json::Json e = {
      {"tool", "filesystem__read_file"}, {"server", "fs"}, {"status", "ok"}, {"durationMs", 12}, {"error", nullptr}};
  return e;
}

void BM_LogsAppend(benchmark::State& state) {
  Scratch s;
  reda_vovu_zira::host::Paths paths(s.dir);
  for (auto _ : state) reda_vovu_zira::logs::append(paths, "tool", sample_entry());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogsAppend)->UseRealTime();

// The raw peer: open, one O_APPEND write of an equally long line, close.
void BM_RawAppend(benchmark::State& state) {
  Scratch s;
  const fs::path path = s.dir / "logs.jsonl";
  reda_vovu_zira::json::Json rec = {{"ts", 1700000000000ull}, {"kind", "tool"}, {"entry", sample_entry()}};
  const std::string line = reda_vovu_zira::json::compact(rec) + "\n";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) {
      state.SkipWithError("raw append failed");
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAppend)->UseRealTime();

// The program built beside this benchmark (DEZA_VEZI_BIN overrides).
std::string program_path() {
  if (const char* p = std::getenv("DEZA_VEZI_BIN"); p && *p) return p;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "deza-vezi" / "deza-vezi").string();
}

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

void BM_ProgramVersion(benchmark::State& state) {
  const std::string prog = program_path();
  for (auto _ : state) {
    if (!spawn_and_wait({prog, "version"})) {
      state.SkipWithError(("cannot run " + prog).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ProgramVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!spawn_and_wait({"/bin/true"})) {
      state.SkipWithError("cannot run /bin/true");
      break;
    }
  }
}
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
