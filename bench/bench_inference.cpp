// 10,000 streamed chunks from the inference server stand-in through the
// whole socket path (stand-in -> streaming client -> inference handler ->
// outbox -> presence link -> test service), side by side in one run with a
// bare client reading the same stand-in's stream directly. Counters: chunks
// per second and the time from the request to the first piece.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "download/verify.hpp"
#include "llama/runtime.hpp"
#include "model/catalog.hpp"
#include "proc/env.hpp"
#include "rt/rt.hpp"
#include "testkit/llama_standin.hpp"
#include "testkit/service.hpp"
#include "ws/ctx.hpp"
#include "ws/inference.hpp"
#include "ws/slot.hpp"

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

struct Fixture {
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  testkit::Service svc;
  testkit::LlamaStandin standin;
  testkit::TempDir profile;
  std::vector<dv::model::ModelSpec> rows;
  rt::Task link;
  std::uint64_t conn = 0;
  std::size_t next = 0;  // the first frame index not yet looked at
  std::string model_path;
  bool ok = false;

  Fixture() {
    dv::proc::env::set("DEZA_VEZI_LLAMA_SERVER", testkit::LlamaStandin::program().string());
    dv::proc::env::set("LLAMA_STANDIN_DIR", standin.dir().string());
    standin.script(Json{{"chat", {{"repeat", kChunks}, {"piece", "token"}}}});
    for (auto row : dv::model::built_in_chat_rows()) {
      row.sha256 = kDigest;
      rows.push_back(row);
    }
    dv::model::use_chat_rows(rows);
    const auto row = dv::model::chat().spec("qwen3.5-4b-q4").value();
    fs::create_directories(profile / "models");
    const fs::path file = profile / "models" / std::string(row.file);
    { std::ofstream out(file); }
    fs::resize_file(file, row.size);
    testkit::write_file(dv::download::verified_marker(file), std::string(kDigest));
    model_path = file.string();
    dv::llama::runtime::set_active_config(dv::llama::runtime::ActiveConfig{"qwen3.5-4b-q4", {}});
    if (!dv::llama::runtime::warm(model_path, {}).ok()) return;
    ws::inference::install();
    link = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths(profile.path()), nullptr},
                       svc.ws_url() + "?client_type=radi", "test-token");
    auto c = svc.wait_connection(0);
    if (!c) return;
    conn = c->id;
    next = svc.frames().size();
    ok = true;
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

void BM_NodeStream(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  double first_ms = 0;
  long chunks = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "b" + std::to_string(++n);
    const std::size_t from = f.next;
    const auto sent = Clock::now();
    f.svc.send_json(f.conn, Json{{"type", "inference_request"}, {"request_id", id}});
    // Index waits with no predicate cost the harness nothing per frame; the
    // completion frame is looked for only past the last delta.
    auto first = f.svc.wait_frame(
        [&](const testkit::Frame& fr) {
          return fr.is_action("inference_result") && fr.data.find("\"request_id\":\"" + id + "\"") != std::string::npos;
        },
        from, 60s);
    auto last_delta = f.svc.wait_frame({}, from + kChunks - 1, 60s);
    auto done = last_delta ? f.svc.wait_frame(
                                 [](const testkit::Frame& fr) {
                                   return fr.is_action("inference_result") &&
                                          fr.data.find("\"done\":true") != std::string::npos;
                                 },
                                 last_delta->seq, 60s)
                           : std::nullopt;
    if (!first || !done) {
      state.SkipWithError("no completion frame");
      return;
    }
    first_ms += std::chrono::duration<double, std::milli>(first->at - sent).count();
    chunks += kChunks;
    f.next = done->seq + 1;
  }
  state.SetItemsProcessed(chunks);
  state.counters["first_delta_ms"] = first_ms / n;
}

void BM_BareStream(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  auto server = dv::llama::runtime::ensure_loaded(f.model_path, {});
  if (!server.ok()) {
    state.SkipWithError("no server");
    return;
  }
  double first_ms = 0;
  long chunks = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const auto sent = Clock::now();
    long seen = 0;
    auto out = server.value()->chat_stream(
        {}, std::nullopt, 512, false,
        [&](std::string) {
          if (seen++ == 0) first_ms += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        },
        [](std::string) {});
    if (!std::holds_alternative<dv::llama::server::ChatOutcome>(out)) {
      state.SkipWithError("the stream failed");
      return;
    }
    chunks += seen;
  }
  state.SetItemsProcessed(chunks);
  state.counters["first_delta_ms"] = first_ms / n;
}

BENCHMARK(BM_BareStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
