// Cookbook runs, side by side with the plain peer in one run: the kit
// extractor against a bare zipfile extraction of the same 64 MiB, 5000-entry
// archive, and the supervisor's durable receipt writes under a fast stream
// of kit events (reported as writes per second).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "ws/cookbook/archive.hpp"

extern char** environ;

namespace bench_cookbook {

namespace fs = std::filesystem;
namespace archive = reda_vovu_zira::ws::cookbook::archive;

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The 64 MiB kit of 5000 entries (the extractor's limits), made once.
const fs::path& big_kit() {
  static bench_support::Scratch scratch;
  static const fs::path zip = [] {
    const fs::path out = scratch.dir / "archive.zip";
    const char* maker = R"(
import json, os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("kit-1.0/native-install.json", json.dumps({"protocol": 1, "cookbook": {"name": "kit", "version": "1.0"}}))
    z.writestr("kit-1.0/scripts/install.py", "pass\n")
    size = (64 * 1024 * 1024 - 200) // 4998
    for i in range(4998):
        z.writestr("kit-1.0/data/%04d/f%d.bin" % (i // 100, i), os.urandom(size // 2) + bytes(size - size // 2))
)";
    if (run({"python3", "-c", maker, out.string()}) != 0) std::abort();
    return out;
  }();
  return zip;
}

void BM_KitExtractor(benchmark::State& state) {
  const fs::path zip = big_kit();
  bench_support::Scratch work;
  fs::copy_file(zip, work.dir / "archive.zip");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work.dir / "package");
    state.ResumeTiming();
    if (run({"python3", "-I", "-c", std::string(archive::extractor_script()), work.dir.string(), "kit-1.0"}) != 0)
      state.SkipWithError("extractor failed");
  }
}
BENCHMARK(BM_KitExtractor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainZipfileExtraction(benchmark::State& state) {
  const fs::path zip = big_kit();
  bench_support::Scratch work;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work.dir / "package");
    state.ResumeTiming();
    if (run({"python3", "-I", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
             zip.string(), (work.dir / "package").string()}) != 0)
      state.SkipWithError("zipfile failed");
  }
}
BENCHMARK(BM_PlainZipfileExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A kit printing `events` step events as fast as it can; each is one durable receipt write.
void BM_SupervisorReceiptWrites(benchmark::State& state) {
  const auto events = state.range(0);
  std::int64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_support::Scratch s;
    const fs::path root = s.dir / "cookbooks", dir = root / "scope" / "e1";
    fs::create_directories(dir / "package/kit-1.0/scripts");
    write(dir / "package/kit-1.0/scripts/install.py",
          "import json\nfor i in range(" + std::to_string(events) +
              "):\n    print(json.dumps({'protocol': 1, 'event': 'step', 'step': 's%d' % (i % 100), 'state': 'running'}), "
              "flush=True)\n");
    write(dir / "receipt.json",
          R"({"protocol":1,"execution_id":"e1","state":"preparing","fingerprint":"f","updated_at":1,"steps":[]})");
    write(dir / "kit-request.json", R"({"action":"preview","answers":{},"digest":null,"expected":{}})");
    write(dir / "runner.py", std::string(archive::supervisor_script()));
    state.ResumeTiming();
    run({"python3", "-I", (dir / "runner.py").string(), dir.string(), root.string()});
    writes += events;
  }
  state.counters["receipt_writes_per_s"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SupervisorReceiptWrites)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace bench_cookbook

BENCHMARK_MAIN();
