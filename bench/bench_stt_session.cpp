// Realtime transcription audio side by side in one run: 128 MiB of
// "input_audio_buffer.append" frames (1 MiB of PCM each) sent by the local
// test service over the presence link to the node's link reader, router,
// host event sink and session table, against bare base64 decoding
// (OpenSSL's block decoder) appending the same texts into one buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "events/cli_events.hpp"
#include "rt/runtime.hpp"
#include "session.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"
#include "ws/client/options.hpp"
#include "ws/slot.hpp"

namespace {
namespace bench_stt_session {

namespace ws = reda_vovu_zira::ws;
namespace rt = reda_vovu_zira::rt;
namespace json = reda_vovu_zira::json;
namespace session = deza_vezi_stt::session;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kChunks = 128;  // 128 MiB, the most one session takes

std::string chunk_base64() {
  std::string raw(kChunk, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : raw) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string text(4 * ((kChunk + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

struct World {
  testkit::TempDir dir;
  testkit::Service svc{[] {
    testkit::ServiceOptions so;
    so.keep_payloads = false;
    so.default_wait = std::chrono::milliseconds(60'000);
    return so;
  }()};
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  std::shared_ptr<session::Sessions> sessions;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t handled = 0;
  std::uint64_t conn = 0;
  std::string text = chunk_base64();
  std::string frame;

  World() {
    sessions = std::make_shared<session::Sessions>(deza_vezi_stt::store::Store(dir / "transcribe"),
                                                   [](const json::Json&) {});
    auto events = std::make_shared<deza_vezi::events::CliEvents>(
        deza_vezi::status::Writer::start_at(dir / "status.json", ""), [this](json::Json f) {
          auto queued = sessions->on_event(f);
          {
            std::lock_guard lk(mu);
            ++handled;
          }
          cv.notify_all();
          return queued;
        });
    ws::client::Options opts;
    opts.limits.ping_every = std::chrono::hours(1);
    opts.limits.silence = std::chrono::hours(2);
    ws::client::set_options(opts);
    (void)ws::connect(runtime.executor(), ws::Ctx{reda_vovu_zira::host::Paths(dir.path()), events},
                      svc.ws_url() + "?client_type=radi", "test-token");
    auto c = svc.wait_connection(0, 10s);
    if (!c) std::abort();
    conn = c->id;
    frame = json::compact(json::Json{{"type", "input_audio_buffer.append"}, {"request_id", "bench"}, {"audio", text}});
  }
  ~World() { (void)ws::close(); }

  // 128 append frames, then waits until the table has taken every one.
  bool node_side() {
    std::uint64_t target = 0;
    {
      std::lock_guard lk(mu);
      target = handled + kChunks;
    }
    for (int i = 0; i < kChunks; ++i)
      if (!svc.send_text(conn, frame)) return false;
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 60s, [&] { return handled >= target; })) return false;
    lk.unlock();
    const bool whole = sessions->held_bytes("bench") == kChunk * kChunks;
    sessions->clear("bench");
    return whole;
  }

  bool bare_side() const {
    std::string audio;
    for (int i = 0; i < kChunks; ++i) {
      const std::size_t at = audio.size();
      audio.resize(at + text.size() / 4 * 3);
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(audio.data() + at),
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      if (n < 0) return false;
      // The block decoder counts padding as zero bytes.
      std::size_t pad = 0;
      if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
      audio.resize(at + static_cast<std::size_t>(n) - pad);
    }
    benchmark::DoNotOptimize(audio.data());
    return audio.size() == kChunk * kChunks;
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Runs `ours` (true when the 128 MiB arrived whole) and the bare decoding
// alternately, so a busy machine slows both alike, and reports each side's
// throughput and the node's share of the bare rate.
template <typename Ours>
void side_by_side(benchmark::State& state, Ours&& ours) {
  auto& w = world();
  double t_ours = 0, t_peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool whole = ours();
    const auto t1 = Clock::now();
    if (!whole || !w.bare_side()) {
      state.SkipWithError(whole ? "the bare decoder failed" : "the node's side failed");
      return;
    }
    const auto t2 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_peer += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mib = static_cast<double>(state.iterations()) * kChunks;
  state.counters["ours_MiBps"] = mib / t_ours;
  state.counters["peer_MiBps"] = mib / t_peer;
  state.counters["share"] = t_ours > 0 ? t_peer / t_ours : 0;
}

void BM_AppendFrames_vs_BareDecode(benchmark::State& state) {
  side_by_side(state, [] { return world().node_side(); });
  state.SetLabel("128 MiB in 1 MiB append frames");
}
BENCHMARK(BM_AppendFrames_vs_BareDecode)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The table alone: the same 128 frames handed to on_event in-process.
void BM_TableOnly_vs_BareDecode(benchmark::State& state) {
  auto& w = world();
  const json::Json f = json::Json{{"type", "input_audio_buffer.append"}, {"request_id", "alone"}, {"audio", w.text}};
  session::Sessions table(deza_vezi_stt::store::Store(w.dir / "alone"), [](const json::Json&) {});
  side_by_side(state, [&] {
    for (int i = 0; i < kChunks; ++i) (void)table.on_event(f);
    const bool whole = table.held_bytes("alone") == kChunk * kChunks;
    table.clear("alone");
    return whole;
  });
}
BENCHMARK(BM_TableOnly_vs_BareDecode)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Where the link's time goes: the frame text read as JSON, then handed to
// the table, in-process (no socket), against the same bare decoding.
void BM_ParseAndTable_vs_BareDecode(benchmark::State& state) {
  auto& w = world();
  session::Sessions table(deza_vezi_stt::store::Store(w.dir / "parsed"), [](const json::Json&) {});
  side_by_side(state, [&] {
    for (int i = 0; i < kChunks; ++i) {
      auto f = json::read(w.frame);
      if (!f) return false;
      (void)table.on_event(*f);
    }
    const bool whole = table.held_bytes("bench") == kChunk * kChunks;
    table.clear("bench");
    return whole;
  });
}
BENCHMARK(BM_ParseAndTable_vs_BareDecode)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_stt_session
}  // namespace

BENCHMARK_MAIN();
