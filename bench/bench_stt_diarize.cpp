// Speaker diarization side by side with the bare peers, in one run, over ten
// minutes of audio with the generated graphs: the streaming diarizer's
// probabilities against bare onnxruntime runs of the same graphs on the same
// inputs (recorded once), so the difference is the cache work; the clustering
// engine against the toolkit's own process call on the same samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "diarize/nemotron.hpp"
#include "diarize/nemotron/mel.hpp"
#include "diarize/pyannote.hpp"
#include "ort_api.hpp"
#include "scratch.hpp"
#include "testkit/testkit.hpp"
#include "toolkit/api.hpp"
#include "toolkit/library.hpp"

namespace {

namespace fs = std::filesystem;
namespace nm = deza_vezi_stt::diarize::nemotron;
namespace ort = deza_vezi_stt::ort_api;

// The inputs of one model run, kept for the bare replay.
struct StepInputs {
  // Copies of one model step's inputs, filled while recording and replayed unchanged by bare_runs.
  std::vector<float> mel;
  std::int64_t mel_rows = 0;
  std::int64_t mel_length = 0;
  std::vector<float> context;
  std::int64_t context_rows = 0;
};

struct Fixtures {
  bench_support::Scratch scratch;
  std::vector<float> audio;  // ten minutes, 16 kHz
  // These are optional because they are only filled after generation and loading succeed; they are
  // read only when ok is true.
  std::optional<nm::Nemotron> streaming;
  std::optional<deza_vezi_stt::diarize::pyannote::Pyannote> clustering;
  ort::Session preprocessor;
  ort::Session model;
  // Each preprocessor input block exactly as the diarizer passed it, in call order.
  std::vector<std::vector<float>> blocks;  // preprocessor inputs
  std::vector<StepInputs> steps;
  std::vector<float> features;           // the whole recording's log-mel rows
  std::vector<nm::StepOut> step_outputs;  // what the model gave each step
  bool ok = false;
};

// Each second uses one of three tones: when sec % 3 is 0, amplitude 0.6 at 200 Hz; when it is 1,
// amplitude 0.05 at 400 Hz; when it is 2, amplitude 0.05 at 600 Hz. At i = 16,000 (t = 1 s) the
// tone is 400 Hz at 0.05.
std::vector<float> tones(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const int sec = static_cast<int>(t);
    x[i] = static_cast<float>((sec % 3 == 0 ? 0.6 : 0.05) * std::sin(2 * M_PI * (200.0 + 200.0 * (sec % 3)) * t));
  }
  return x;
}

void make(Fixtures& f) {
    const fs::path d = f.scratch.dir;
    const auto src = testkit::source_dir() / "testing/fixtures/stt";
    // Both graph sets are generated by Python scripts. A non-zero exit returns early with ok still
    // false.
    if (testkit::run({"/usr/bin/python3", "-I", (src / "make_nemotron.py").string(), d.string(), "plain"}).status != 0 ||
        testkit::run({"/usr/bin/python3", "-I", (src / "make_pyannote.py").string(), (d / "pair").string()}).status !=
            0)
      return;
    // 16,000 × 600 = 9,600,000 samples, ten minutes at 16 kHz.
    f.audio = tones(16000 * 600);
    auto n = nm::Nemotron::load(d / "plain", 1);
    auto p = deza_vezi_stt::diarize::pyannote::Pyannote::load(d / "pair" / "segmentation.onnx",
                                                                d / "pair" / "embedding.onnx", 1);
    // The bare sessions are single-threaded, like the diarizers loaded with 1 above, so the
    // comparison is not skewed by thread count.
    auto pre = ort::Session::from_file(d / "plain" / "preprocessor_core.onnx", {.threads = 1});
    auto mod = ort::Session::from_file(d / "plain" / "model.int8.onnx", {.threads = 1});
    if (!n.ok() || !p.ok() || !pre.ok() || !mod.ok()) return;
    f.streaming = std::move(*n);
    f.clustering = std::move(*p);
    f.preprocessor = std::move(*pre);
    f.model = std::move(*mod);

    // Record the inputs the diarizer gives both graphs.
    Fixtures* self = &f;
    // The feature pass is run here with a callback that records each block, then runs the
    // preprocessor on it. Its output is the same as the diarizer's own path, and the recorded
    // blocks are what bare_runs replays.
    auto features = nm::mel::features(f.audio, [self](std::span<const float> in, std::size_t frames,
                                                      std::vector<float>& out) -> reda_vovu_zira::Result<void> {
      self->blocks.emplace_back(in.begin(), in.end());
      const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(in.size())};
      DV_TRY_ASSIGN(ort::Tensor t, ort::Tensor::floats(in, shape));
      const std::array<const char*, 1> names{"preemphasized"};
      const std::array<const ort::Tensor*, 1> values{&t};
      DV_TRY_ASSIGN(ort::Outputs o, self->preprocessor.run(names, values));
      DV_TRY_ASSIGN(auto mel, o.find("log_mel")->read_floats());
      return nm::mel::append_frames(mel, frames, out);
    });
    if (!features.ok()) return;
    // The streaming pass runs once with a callback that runs the model itself. It records both the
    // inputs and outputs of every step, so the replays use exactly what the diarizer produced.
    auto probs = nm::stream(f.streaming->settings(), *features,
                            [self](std::span<const float> mel, std::size_t rows, std::int64_t len,
                                   std::span<const float> ctx, std::size_t ctx_rows) -> reda_vovu_zira::Result<nm::StepOut> {
                              StepInputs s{{mel.begin(), mel.end()}, static_cast<std::int64_t>(rows), len,
                                           {ctx.begin(), ctx.end()}, static_cast<std::int64_t>(ctx_rows)};
                              // The tensor shapes here must match those in bare_runs, or the
                              // replay would time different runs.
                              const std::array<std::int64_t, 3> ms{1, s.mel_rows, 128};
                              const std::array<std::int64_t, 3> cs{1, s.context_rows, 16};
                              const std::array<std::int64_t, 1> one{1};
                              const std::array<std::int64_t, 1> ml{s.mel_length};
                              const std::array<std::int64_t, 1> cl{s.context_rows};
                              DV_TRY_ASSIGN(ort::Tensor a, ort::Tensor::floats(s.mel, ms));
                              DV_TRY_ASSIGN(ort::Tensor b, ort::Tensor::int64s(ml, one));
                              DV_TRY_ASSIGN(ort::Tensor c, ort::Tensor::floats(s.context, cs));
                              DV_TRY_ASSIGN(ort::Tensor e, ort::Tensor::int64s(cl, one));
                              const std::array<const char*, 4> names{"chunk_mel", "chunk_mel_length", "context_embeds",
                                                                     "context_length"};
                              const std::array<const ort::Tensor*, 4> values{&a, &b, &c, &e};
                              DV_TRY_ASSIGN(ort::Outputs o, self->model.run(names, values));
                              DV_TRY_ASSIGN(auto lg, o.find("logits")->read_floats());
                              DV_TRY_ASSIGN(auto em, o.find("embeds")->read_floats());
                              // The inputs are moved in only after the model run succeeded, so
                              // steps and step_outputs stay the same length, one entry per step.
                              self->steps.push_back(std::move(s));
                              self->step_outputs.push_back(nm::StepOut{{lg.begin(), lg.end()}, {em.begin(), em.end()}});
                              return nm::StepOut{{lg.begin(), lg.end()}, {em.begin(), em.end()}};
                            });
    // ok depends only on the whole streaming pass succeeding. Every earlier failure has already
    // returned.
    f.ok = probs.ok();
    f.features = std::move(*features);
}

Fixtures& fixtures() {
  // The fixtures are built once, on first use, and kept on the heap behind a static pointer.
  static const std::unique_ptr<Fixtures> x = [] {
    auto f = std::make_unique<Fixtures>();
    make(*f);
    return f;
  }();
  return *x;
}

void BM_StreamingProbabilities(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  for (auto _ : state) {
    // This is the whole path: mel features, both graphs per step and the speaker cache work in
    // between.
    auto p = f.streaming->probabilities(f.audio);
    if (!p.ok()) return state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p->values.data());
  }
}

// The same graph runs on the same inputs, with nothing in between.
void bare_runs(Fixtures& f) {
  // The preprocessor runs first, then the model, in the recorded order; only the graph runs are
  // left.
  for (const auto& in : f.blocks) {
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(in.size())};
    auto t = ort::Tensor::floats(in, shape);
    const std::array<const char*, 1> names{"preemphasized"};
    const std::array<const ort::Tensor*, 1> values{&*t};
    auto o = f.preprocessor.run(names, values);
    benchmark::DoNotOptimize(o.ok());
  }
  for (const auto& s : f.steps) {
    const std::array<std::int64_t, 3> ms{1, s.mel_rows, 128};
    const std::array<std::int64_t, 3> cs{1, s.context_rows, 16};
    const std::array<std::int64_t, 1> one{1};
    const std::array<std::int64_t, 1> ml{s.mel_length};
    const std::array<std::int64_t, 1> cl{s.context_rows};
    auto a = ort::Tensor::floats(s.mel, ms);
    auto b = ort::Tensor::int64s(ml, one);
    auto c = ort::Tensor::floats(s.context, cs);
    auto e = ort::Tensor::int64s(cl, one);
    const std::array<const char*, 4> names{"chunk_mel", "chunk_mel_length", "context_embeds", "context_length"};
    const std::array<const ort::Tensor*, 4> values{&*a, &*b, &*c, &*e};
    auto o = f.model.run(names, values);
    benchmark::DoNotOptimize(o.ok());
  }
}

void BM_BareOnnxruntimeRuns(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  for (auto _ : state) bare_runs(f);
}

// Both sides in one loop, each run timed on its own and the first of each
// pair alternating, so a drift of the machine's speed falls on both: the
// ratio of each pair, reported as its median and quartiles, with the
// median times of both sides.
template <typename Ours, typename Bare>
void paired(benchmark::State& state, const Ours& ours_run, const Bare& bare_run) {
  using Clock = std::chrono::steady_clock;
  // This times one call in milliseconds on the steady clock.
  const auto timed = [](const auto& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> ratios;
  // This flips every iteration, so with 24 iterations each side goes first 12 times.
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (ours_first) {
      a = timed(ours_run);
      b = timed(bare_run);
    } else {
      b = timed(bare_run);
      a = timed(ours_run);
    }
    ours_first = !ours_first;
    ours.push_back(a);
    bare.push_back(b);
    // Each ratio is ours over bare within the same pair, so a slowdown shared by both cancels out.
    ratios.push_back(a / b);
  }
  // An empty vector gives 0, as when the loop is skipped.
  const auto quantile = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : bench_support::percentile(v, q);
  };
  state.counters["ours_ms"] = quantile(ours, 0.5);
  state.counters["bare_ms"] = quantile(bare, 0.5);
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["ratio_q1"] = quantile(ratios, 0.25);
  state.counters["ratio_q3"] = quantile(ratios, 0.75);
}

// The streaming diarizer against the bare runs of its graphs.
void BM_StreamingOverBare(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  paired(
      state,
      [&] {
        auto p = f.streaming->probabilities(f.audio);
        benchmark::DoNotOptimize(p.ok());
      },
      [&] { bare_runs(f); });
}

// Our side's work in the chunk loop alone (the speaker cache, the
// sigmoids, the rows handed on), with the model's recorded outputs
// replayed in place of its runs: what the streaming run costs beyond the
// graphs, without their noise.
void BM_StreamingCacheWork(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  for (auto _ : state) {
    std::size_t at = 0;
    auto p = nm::stream(f.streaming->settings(), f.features,
                        [&](std::span<const float>, std::size_t, std::int64_t, std::span<const float>,
                            std::size_t) -> reda_vovu_zira::Result<nm::StepOut> {
                          // The recorded outputs are replayed in step order; the modulo wraps the
                          // index if more steps are asked for than were recorded.
                          const nm::StepOut& o = f.step_outputs[at++ % f.step_outputs.size()];
                          nm::StepOut view;
                          view.logits_view = o.logits;
                          view.embeds_view = o.embeds;
                          // The owner has a deleter that does nothing, because the recorded
                          // outputs live in the fixtures beyond each call. The views point at them
                          // without copying or freeing.
                          view.owner = std::shared_ptr<const void>(&o, [](const void*) {});
                          return view;
                        });
    benchmark::DoNotOptimize(p.ok());
  }
}

void BM_ClusteringDiarize(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  for (auto _ : state) {
    // This asks for 2 speakers, the same count the toolkit peer is configured with.
    auto turns = f.clustering->diarize(f.audio, 2);
    benchmark::DoNotOptimize(turns.ok());
  }
}

// The toolkit's own calls on a handle made from the engine's configuration.
struct ToolkitCall {
  const deza_vezi_stt::toolkit::Api* api;
  const deza_vezi_stt::toolkit::OfflineSpeakerDiarization* handle;
  // The toolkit table is taken from api() and dereferenced directly. The fixtures check before
  // construction means the toolkit was already loaded by the clustering engine.
  explicit ToolkitCall(const Fixtures& f) : api(*deza_vezi_stt::toolkit::api()) {
    // The engine's handle is private: a second one made from the same configuration.
    const auto config = f.clustering->request_config(2);
    // The handle is made from the engine's configuration, then given the per-request settings for
    // 2 speakers.
    handle = api->create_offline_speaker_diarization(&f.clustering->config());
    api->offline_speaker_diarization_set_config(handle, &config);
  }
  // Only one handle exists per object, and copying is deleted so it is never destroyed twice.
  ~ToolkitCall() { api->destroy_offline_speaker_diarization(handle); }
  ToolkitCall(const ToolkitCall&) = delete;
  ToolkitCall& operator=(const ToolkitCall&) = delete;
  void run(std::span<const float> audio) const {
    const auto* r = api->offline_speaker_diarization_process(handle, audio.data(), static_cast<std::int32_t>(audio.size()));
    const std::int32_t n = api->offline_speaker_diarization_result_get_num_segments(r);
    // The sorted segments are fetched and freed only when there are any, so the toolkit call does
    // the same sorting work the engine's result needs.
    if (n > 0) api->offline_speaker_diarization_destroy_segment(api->offline_speaker_diarization_result_sort_by_start_time(r));
    api->offline_speaker_diarization_destroy_result(r);
  }
};

void BM_ToolkitProcessCall(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  // The handle is made before the loop, so only the process call is timed.
  const ToolkitCall call(f);
  for (auto _ : state) call.run(f.audio);
}

// The clustering engine against the toolkit's own call, paired.
void BM_ClusteringOverToolkit(benchmark::State& state) {
  auto& f = fixtures();
  if (!f.ok) return state.SkipWithError("fixtures (python3-onnx, the toolkit) are missing");
  const ToolkitCall call(f);
  paired(
      state,
      [&] {
        auto turns = f.clustering->diarize(f.audio, 2);
        benchmark::DoNotOptimize(turns.ok());
      },
      [&] { call.run(f.audio); });
}

// The slow clustering runs get a few fixed iterations. The paired runs need an even count so each
// side goes first equally often.
BENCHMARK(BM_StreamingProbabilities)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareOnnxruntimeRuns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamingOverBare)->Unit(benchmark::kMillisecond)->Iterations(24);
BENCHMARK(BM_StreamingCacheWork)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ClusteringDiarize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ToolkitProcessCall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClusteringOverToolkit)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
