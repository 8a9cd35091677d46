// The transcription benchmark's own cost beside the recognizer's, in one run:
// `deza_vezi::bench::measure` (the node's pipeline over an in-memory job:
// decoding, the voice-activity chunk plan, recognition, then both error
// rates) over eight espeak-ng recordings of 20 s with the generated
// transducer, timing the recognizer's calls inside it; and the recognizer
// alone on the same chunks, decoded and planned beforehand. The generated
// transducer costs almost nothing, so the share of the bench's own work here
// is far above what it is beside a real model (target there: under 5%);
// the scoring's own share (job record, both rates) is shown apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio.hpp"
#include "engine.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "scratch.hpp"
#include "testkit/testkit.hpp"
#include "transcribe/bench.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
namespace stt = deza_vezi_stt;

constexpr int kRecordings = 8;
constexpr const char* kPhrases[] = {
    "The quick brown fox jumps over the lazy dog.",
    "Speech recognition works on chunks cut at the pauses.",
    "Seven green bottles standing on the wall.",
    "A benchmark measures what it claims and nothing else.",
};

struct Recording {
  std::string audio;
  std::string reference;
};

struct Fixtures {
  bench_support::Scratch scratch;
  std::vector<Recording> recordings;
  fs::path model;
  bool ok = false;
};

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void make(Fixtures& x) {
  const fs::path d = x.scratch.dir;
  bool ok = true;
  for (int i = 0; i < kRecordings && ok; ++i) {
    const std::string phrase = kPhrases[i % std::size(kPhrases)];
    const fs::path one = d / ("p" + std::to_string(i) + ".wav"), rec = d / ("r" + std::to_string(i) + ".wav");
    ok = sh("espeak-ng -s " + std::to_string(150 + 10 * i) + " -w " + one.string() + " '" + phrase + "'") &&
         sh("sox " + one.string() + " " + rec.string() + " pad 0 0.8 repeat 9 trim 0 20");
    if (!ok) break;
    std::ifstream in(rec, std::ios::binary);
    std::string reference;
    for (int k = 0; k < 10; ++k) reference += phrase + " ";
    x.recordings.push_back({std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                            reference});
  }
  x.model = d / "model";
  const auto script = testkit::source_dir() / "testing/fixtures/stt/make_transducer.py";
  x.ok = ok && sh("/usr/bin/python3 -I " + script.string() + " " + x.model.string());
}

Fixtures& fixtures() {
  static Fixtures f;
  static const bool made = (make(f), true);
  (void)made;
  return f;
}

stt::engine::ModelFiles model_files() {
  const fs::path m = fixtures().model;
  return {m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx", false,
          stt::engine::SttEngine::ParakeetTransducer};
}

fs::path silero_model() { return testkit::source_dir() / "testing/npm/models/silero_vad.onnx"; }

// The recognizer and the detector both benchmarks use, on two threads.
struct Loaded {
  stt::engine::Transcriber recognizer;
  stt::vad::Detector detector;
};
reda_vovu_zira::Result<Loaded> load_both() {
  if (!fixtures().ok) return reda_vovu_zira::fail("fixtures could not be made");
  DV_TRY_ASSIGN(auto recognizer, stt::engine::Transcriber::load(model_files(), stt::engine::EngineOpts::create(2, {})));
  DV_TRY_ASSIGN(auto detector, stt::vad::build_vad(silero_model().string()));
  return Loaded{std::move(recognizer), std::move(detector)};
}

void BM_Bench_Recordings(benchmark::State& state) {
  auto loaded = load_both();
  if (!loaded.ok()) return state.SkipWithError(loaded.error().c_str());
  auto& [rec, det] = *loaded;
  stt::pipeline::Steps steps = stt::pipeline::steps_of(rec, det, nullptr);
  // The recognizer's share, timed inside the same calls.
  std::chrono::steady_clock::duration recognizing{};
  steps.recognize = [&, inner = steps.recognize](std::span<const float> samples) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = inner(samples);
    recognizing += std::chrono::steady_clock::now() - t0;
    return r;
  };
  std::chrono::steady_clock::duration total{};
  double audio_s = 0;
  double pipeline_s = 0;  // as measure() reports it: the run alone, without the scoring
  float wer = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecordings; ++i) {
      const auto& r = fixtures().recordings[static_cast<std::size_t>(i)];
      auto m = deza_vezi::bench::measure(r.audio, r.reference, "r" + std::to_string(i), {}, steps);
      if (!m.ok()) return state.SkipWithError(m.error().c_str());
      audio_s += m->audio_s;
      pipeline_s += m->processing_s;
      wer = m->wer;
    }
    total += std::chrono::steady_clock::now() - t0;
  }
  const double total_s = std::chrono::duration<double>(total).count();
  const double recognizer_s = std::chrono::duration<double>(recognizing).count();
  state.counters["recognizer_share_pct"] = 100.0 * recognizer_s / total_s;
  state.counters["own_share_pct"] = 100.0 * (total_s - recognizer_s) / total_s;
  state.counters["scoring_share_pct"] = 100.0 * (total_s - pipeline_s) / total_s;
  state.counters["rtf"] = total_s / audio_s;
  state.counters["last_wer"] = wer;
}

void BM_Recognizer_Alone(benchmark::State& state) {
  auto loaded = load_both();
  if (!loaded.ok()) return state.SkipWithError(loaded.error().c_str());
  auto& [rec, det] = *loaded;
  std::vector<std::vector<stt::Span>> plans;
  for (const auto& r : fixtures().recordings) {
    auto signal = stt::audio::decode_to_mono_16k(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r.audio.data()), r.audio.size()),
        std::nullopt);
    if (!signal.ok()) return state.SkipWithError(signal.error().c_str());
    plans.push_back(stt::vad::chunk_audio(det, *signal, stt::pipeline::chunk_cap_for(rec.engine())));
  }
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const auto& plan : plans)
      for (const auto& span : plan) {
        auto r = rec.transcribe(span.samples);
        if (!r.ok()) return state.SkipWithError(r.error().c_str());
        tokens += r->tokens.size();
      }
    benchmark::DoNotOptimize(tokens);
  }
}

}  // namespace

BENCHMARK(BM_Bench_Recordings)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Recognizer_Alone)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_MAIN();
