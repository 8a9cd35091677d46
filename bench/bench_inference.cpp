// 10,000 streamed chunks from the inference server stand-in through the
// whole socket path (stand-in -> streaming client -> inference handler ->
// outbox -> presence link -> a minimal WebSocket reader), side by side in one
// run with a bare client reading the same stand-in's stream directly.
// Counters: chunks per second and the time from the request to the first
// piece; BM_SideBySide alternates the two sides and gives their ratio. The reader on the far side of the link does next to nothing per
// message, so the figure is the node's (the full test service, built
// without optimisation, spends more per frame than the node does). Given two
// CPUs or more, the reader runs alone on the last one and everything else
// (the stand-in, the node's threads, the bare client) on the others, so the
// reader's work is charged to neither side; the split is printed at start.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "llama/runtime.hpp"
#include "llama_standin.hpp"
#include "model/catalog.hpp"
#include "proc/env.hpp"
#include "rt/rt.hpp"
#include "ws/ctx.hpp"
#include "ws/inference.hpp"
#include "ws/slot.hpp"
#include "scratch.hpp"
#include "ws_sink.hpp"

namespace {

namespace asio = boost::asio;
namespace dv = reda_vovu_zira;
namespace rt = dv::rt;
namespace ws = dv::ws;
namespace fs = std::filesystem;
using dv::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kChunks = 10'000;
constexpr std::string_view kDigest = "7e57d16e57000000000000000000000000000000000000000000000000000003";

// This program links none of the test kit: its objects are built without
// optimisation, and where the kit and the node instantiate the same template
// the linker may keep the kit's copy, which would slow the node down here.
// So the folders, the files and the stand-in's path come from the benchmarks' own headers.

// The CPUs this process may use: the last one for the link's far end, the
// rest for the calling thread and so for every thread and child started
// after it (a new thread or process starts with its parent's CPUs).
struct CoreSplit {
  int reader_cpu = -1;
  std::string measured;

  CoreSplit() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
      std::fprintf(stderr, "cores: one CPU; the reader shares it with the measured side\n");
      return;
    }
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &allowed)) {
        reader_cpu = c;
        break;
      }
    cpu_set_t rest = allowed;
    CPU_CLR(reader_cpu, &rest);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &rest)) measured += (measured.empty() ? "" : ",") + std::to_string(c);
    if (::sched_setaffinity(0, sizeof rest, &rest) != 0) {
      reader_cpu = -1;
      return;
    }
    std::fprintf(stderr, "cores: stand-in, node and bare client on %s; link reader on %d\n", measured.c_str(),
                 reader_cpu);
  }
};

struct Fixture {
  CoreSplit cores;
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  bench_ws_sink::WsSink sink;
  bench_support::Scratch standin;
  bench_support::Scratch profile_dir;
  const fs::path& profile = profile_dir.dir;
  std::vector<dv::model::ModelSpec> rows;
  rt::Task link;
  std::string model_path;
  bool ok = false;

  Fixture() {
    dv::proc::env::set("DEZA_VEZI_LLAMA_SERVER", bench_llama::standin_program().string());
    dv::proc::env::set("LLAMA_STANDIN_DIR", standin.dir.string());
    bench_llama::write_text(standin.dir / "script.json", Json{{"chat", {{"repeat", kChunks}, {"piece", "token"}}}}.dump());
    const fs::path file = bench_llama::install_chat_model(rows, kDigest, profile / "models", "qwen3.5-4b-q4");
    model_path = file.string();
    dv::llama::runtime::set_active_config(dv::llama::runtime::ActiveConfig{"qwen3.5-4b-q4", {}});
    if (!dv::llama::runtime::warm(model_path, {}).ok()) return;
    ws::inference::install();
    link = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths(profile), nullptr},
                       sink.url() + "?client_type=radi", "test-token");
    if (cores.reader_cpu >= 0 && !sink.pin(cores.reader_cpu)) return;
    ok = sink.connected();
  }
  ~Fixture() {
    (void)ws::close();
    runtime.block_on([this]() -> asio::awaitable<void> { (void)co_await rt::with_timeout(link.join(), 5s); }());
    dv::llama::runtime::unload();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One stream's figures: how long the chunks took and when the first came.
struct Sample {
  double seconds = 0;
  double first_ms = 0;
  long chunks = 0;
};

// One completion through the node, as the service sees it.
std::optional<Sample> node_stream(Fixture& f, int n) {
  const std::string id = "b" + std::to_string(n);
  const std::string tag = "\"request_id\":\"" + id + "\"";
  // Set on the sink's thread, read here under its lock.
  std::optional<Clock::time_point> first, done;
  long deltas = 0;
  f.sink.watch([&](std::string_view m, Clock::time_point at) {
    if (m.find(tag) == std::string_view::npos) return false;
    if (!first) first = at;
    if (m.find("\"delta\":") != std::string_view::npos) ++deltas;
    if (m.find("\"done\":true") == std::string_view::npos) return false;
    done = at;
    return true;
  });
  const auto sent = Clock::now();
  const bool ok = f.sink.send_text(dv::json::compact(Json{{"type", "inference_request"}, {"request_id", id}})) &&
                  f.sink.wait([&] { return done.has_value(); }, 60s) && deltas == kChunks;
  f.sink.watch({});
  if (!ok) return std::nullopt;
  return Sample{std::chrono::duration<double>(*done - sent).count(),
                std::chrono::duration<double, std::milli>(*first - sent).count(), deltas};
}

// One completion read straight from the stand-in.
std::optional<Sample> bare_stream(const dv::llama::server::LlamaServer& server) {
  const auto sent = Clock::now();
  Sample s;
  auto out = server.chat_stream(
      {}, std::nullopt, 512, false,
      [&](std::string) {
        if (s.chunks++ == 0) s.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      },
      [](std::string) {});
  if (!std::holds_alternative<dv::llama::server::ChatOutcome>(out)) return std::nullopt;
  s.seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  return s;
}

// The stand-in the node streams from, for the bare side; none (the run
// marked failed) when the path or the server did not come up.
std::shared_ptr<dv::llama::server::LlamaServer> warm_server(benchmark::State& state, const Fixture& f) {
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return nullptr;
  }
  auto server = dv::llama::runtime::ensure_loaded(f.model_path, {});
  if (!server.ok()) {
    state.SkipWithError("no server");
    return nullptr;
  }
  return server.value();
}

void BM_NodeStream(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  static int n = 0;
  double first_ms = 0;
  long chunks = 0;
  int runs = 0;
  for (auto _ : state) {
    auto s = node_stream(f, ++n);
    if (!s) {
      state.SkipWithError("no completion frame");
      return;
    }
    first_ms += s->first_ms;
    chunks += s->chunks;
    ++runs;
  }
  state.SetItemsProcessed(chunks);
  state.counters["first_delta_ms"] = first_ms / runs;
}

void BM_BareStream(benchmark::State& state) {
  Fixture& f = fixture();
  const auto server = warm_server(state, f);
  if (!server) return;
  double first_ms = 0;
  long chunks = 0;
  int runs = 0;
  for (auto _ : state) {
    auto s = bare_stream(*server);
    if (!s) {
      state.SkipWithError("the stream failed");
      return;
    }
    first_ms += s->first_ms;
    chunks += s->chunks;
    ++runs;
  }
  state.SetItemsProcessed(chunks);
  state.counters["first_delta_ms"] = first_ms / runs;
}

// The two sides in turn, one stream each per iteration, so a change in the
// machine's load between them weighs on both alike. Counters: rate_ratio (the
// node's chunk rate over the bare client's; target at least 0.90) and
// added_first_delta_ms (the node's time to the first delta less the bare one's).
void BM_SideBySide(benchmark::State& state) {
  Fixture& f = fixture();
  const auto server = warm_server(state, f);
  if (!server) return;
  static int n = 1000;
  Sample bare_sum, node_sum;
  int runs = 0;
  for (auto _ : state) {
    auto bare = bare_stream(*server);
    auto node = node_stream(f, ++n);
    if (!bare || !node) {
      state.SkipWithError(bare ? "no completion frame" : "the stream failed");
      return;
    }
    bare_sum.seconds += bare->seconds;
    bare_sum.first_ms += bare->first_ms;
    bare_sum.chunks += bare->chunks;
    node_sum.seconds += node->seconds;
    node_sum.first_ms += node->first_ms;
    node_sum.chunks += node->chunks;
    ++runs;
  }
  const double bare_rate = static_cast<double>(bare_sum.chunks) / bare_sum.seconds;
  const double node_rate = static_cast<double>(node_sum.chunks) / node_sum.seconds;
  state.counters["bare_chunks_per_s"] = bare_rate;
  state.counters["node_chunks_per_s"] = node_rate;
  state.counters["rate_ratio"] = node_rate / bare_rate;
  state.counters["added_first_delta_ms"] = (node_sum.first_ms - bare_sum.first_ms) / runs;
}

BENCHMARK(BM_BareStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SideBySide)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
