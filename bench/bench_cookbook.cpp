// Cookbook runs, side by side with the plain peer in one run: the kit
// extractor against a bare zipfile extraction of the same 64 MiB, 5000-entry
// archive; a 20 MiB start from the loopback service up to its "preparing"
// answer against a bare download written to its file and hashed as it
// arrives; and
// the supervisor's durable receipt writes under a fast stream of kit events
// (reported as writes per second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "http/request.hpp"
#include "rt/runtime.hpp"
#include "scratch.hpp"
#include "testkit/service.hpp"
#include "ws/cookbook/archive.hpp"
#include "ws/cookbook/handler.hpp"
#include "ws/cookbook/request.hpp"

// The process environment, declared here and handed to every spawned child so that the Python runs
// see the same variables as this program.
extern char** environ;

namespace bench_cookbook {

namespace fs = std::filesystem;
namespace archive = reda_vovu_zira::ws::cookbook::archive;

// Runs argv as a child process, finding the program on PATH, and waits for it. It returns the
// child's exit status, or -1 if the spawn failed or the child did not exit normally, so callers
// that treat any nonzero value as failure catch both cases.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers point into the by-value argv, which lives until the child has been waited for.
  // The trailing nullptr ends the array, as posix_spawnp requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Truncates p and writes text to it. The temporary stream is flushed and closed at the end of the
// statement, and write errors go unreported.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The 64 MiB kit of 5000 entries (the extractor's limits), made once.
const fs::path& big_kit() {
  // Static so that the archive's directory outlives every benchmark that uses it.
  static bench_support::Scratch scratch;
  // Runs once, on the first call. Each of the 4998 data entries is (64*1024*1024-200)//4998 =
  // 13427 bytes, 6713 random and 6714 zero bytes, spread over folders 0000 to 0049. Together with
  // the manifest and script that makes 5000 entries.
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
    // A run without the archive would measure nothing, so the whole program stops.
    if (run({"python3", "-c", maker, out.string()}) != 0) std::abort();
    return out;
  }();
  return zip;
}

void BM_KitExtractor(benchmark::State& state) {
  const fs::path zip = big_kit();
  bench_support::Scratch work;
  // The extractor is given only the working directory and "kit-1.0", so the archive is copied
  // there once, outside the timed loop.
  fs::copy_file(zip, work.dir / "archive.zip");
  for (auto _ : state) {
    // Clearing the previous output is left out of the timing. Python's start-up stays inside the
    // timing on both sides alike.
    state.PauseTiming();
    fs::remove_all(work.dir / "package");
    state.ResumeTiming();
    // -I isolates Python from user site-packages and PYTHON* variables, here and in the plain
    // peer, so both start the same way.
    if (run({"python3", "-I", "-c", std::string(archive::extractor_script()), work.dir.string(), "kit-1.0"}) != 0)
      state.SkipWithError("extractor failed");
  }
}
// Wall-clock time, because the work happens in a child process whose CPU time this process does
// not count.
BENCHMARK(BM_KitExtractor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainZipfileExtraction(benchmark::State& state) {
  const fs::path zip = big_kit();
  bench_support::Scratch work;
  for (auto _ : state) {
    state.PauseTiming();
    // Cleared like the extractor's side, so both extract into an empty folder.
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
  // The registered Arg, 500.
  const auto events = state.range(0);
  std::int64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh directory, script, receipt and request for each iteration, built with timing paused,
    // so every run starts from the same receipt.
    bench_support::Scratch s;
    const fs::path root = s.dir / "cookbooks", dir = root / "scope" / "e1";
    fs::create_directories(dir / "package/kit-1.0/scripts");
    // The generated script prints events flushed JSON lines whose step names cycle through s0 to
    // s99.
    write(dir / "package/kit-1.0/scripts/install.py",
          "import json\nfor i in range(" + std::to_string(events) +
              "):\n    print(json.dumps({'protocol': 1, 'event': 'step', 'step': 's%d' % (i % 100), 'state': 'running'}), "
              "flush=True)\n");
    write(dir / "receipt.json",
          R"({"protocol":1,"execution_id":"e1","state":"preparing","fingerprint":"f","updated_at":1,"steps":[]})");
    write(dir / "kit-request.json", R"({"action":"preview","answers":{},"digest":null,"expected":{}})");
    write(dir / "runner.py", std::string(archive::supervisor_script()));
    state.ResumeTiming();
    // The exit status is ignored, and the events are counted as writes either way.
    run({"python3", "-I", (dir / "runner.py").string(), dir.string(), root.string()});
    writes += events;
  }
  // kIsRate divides by the elapsed time. For example, 2 iterations of 500 events taking 4 s report
  // 250 writes per second.
  state.counters["receipt_writes_per_s"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SupervisorReceiptWrites)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A 20 MiB kit (three entries of incompressible bytes, stored) served on loopback.
struct Served {
  testkit::Service service;
  std::string bytes;
  Served() {
    // The scratch is removed when the constructor returns, which is after the archive has been
    // read into bytes.
    bench_support::Scratch s;
    // Each data entry is (20*1024*1024-2048)//3 = 6989824 random bytes, stored without
    // compression.
    const char* maker = R"(
import json, os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("kit-1.0/native-install.json", json.dumps({"protocol": 1, "cookbook": {"name": "kit", "version": "1.0"}}))
    z.writestr("kit-1.0/scripts/install.py", "pass\n")
    for i in range(3):
        z.writestr("kit-1.0/data/%d.bin" % i, os.urandom((20 * 1024 * 1024 - 2048) // 3))
)";
    if (run({"python3", "-c", maker, (s.dir / "kit.zip").string()}) != 0) std::abort();
    std::ifstream in(s.dir / "kit.zip", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    // Every file name under /docs/cookbooks/ gets the same bytes. The lambda reads bytes on each
    // request, after construction has finished.
    service.route("GET", "/docs/cookbooks/{file}", [this](const testkit::HttpRequest&) {
      auto a = testkit::HttpResponse::text(200, bytes);
      a.content_type = "application/zip";
      return a;
    });
  }
};

Served& served() {
  // The archive is built and the service started once, on first use, and shared by both download
  // benchmarks.
  static Served s;
  return s;
}

void BM_StartUpToPreparing(benchmark::State& state) {
  namespace rvz = reda_vovu_zira;
  Served& srv = served();
  // Computed once, outside the timing. The start frame carries this digest of the exact served
  // bytes.
  const std::string sha = rvz::ws::cookbook::request::sha256_hex(srv.bytes);
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(srv.service.port()) + "/ws?device_id=dev-1&acp_manageable=true";
  bench_support::Scratch profile;
  rvz::rt::Runtime rt;
  auto [sender, receiver] = rvz::ws::outbox::make(rt.executor());
  rvz::ws::Ctx ctx{rvz::host::Paths(profile.dir), nullptr};
  int n = 0;
  for (auto _ : state) {
    // request_id and execution_id become b1, b2, and so on, different on every iteration.
    const std::string id = "b" + std::to_string(++n);
    rvz::json::Json frame = {{"type", "cookbook_request"}, {"request_id", id}, {"protocol", 1}, {"operation", "start"},
                             {"execution_id", id},
                             {"expected", {{"api_url", srv.service.api_url()}, {"user_id", "u"}, {"tenant_id", "t"},
                                           {"device_id", "dev-1"}}},
                             {"start", {{"name", "kit"}, {"version", "1.0"}, {"archive_sha256", sha},
                                        {"action", "preview"}, {"answers", rvz::json::Json::object()}}}};
    // block_on drives the handler to completion. try_recv then takes one queued message without
    // waiting, and only that message is checked for the "preparing" answer.
    rt.block_on(rvz::ws::cookbook::handle(frame, {}, ctx, sender, url));
    auto answer = receiver.try_recv();
    if (!answer || answer->data.find("\"preparing\"") == std::string::npos) state.SkipWithError("no preparing answer");
  }
  // Counting the archive's size per iteration gives a throughput comparable with the bare download
  // below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(srv.bytes.size()));
}
BENCHMARK(BM_StartUpToPreparing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareDownloadHashWrite(benchmark::State& state) {
  namespace rvz = reda_vovu_zira;
  Served& srv = served();
  bench_support::Scratch out;
  const fs::path arriving = out.dir / "archive.tmp";
  const fs::path archive = out.dir / "archive.zip";
  for (auto _ : state) {
    // The body goes to archive.tmp and is renamed to archive.zip only after it has been fsynced.
    const int fd = ::open(arriving.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    rvz::http::Request req;
    req.url = srv.service.base_url() + "/docs/cookbooks/kit-1.0.zip";
    bool written = fd >= 0;
    // The callback's result says whether every write so far succeeded. The hash is still updated
    // for each piece.
    rvz::http::stream(req, {}, [&](long, std::string_view piece) {
      // A short write counts as a failure, and there is no retry.
      written = written && ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
      EVP_DigestUpdate(md, piece.data(), piece.size());
      return written;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    // Once written is false, the && short-circuits every later durable step. The descriptor is
    // still closed whenever it was opened.
    written = written && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const int dir = ::open(out.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename happens only after a successful fsync. The directory is fsynced after the rename
    // so that the new name itself is durable.
    written = written && ::rename(arriving.c_str(), archive.c_str()) == 0 && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!written) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(srv.bytes.size()));
}
BENCHMARK(BM_BareDownloadHashWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace bench_cookbook

// Defines main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
