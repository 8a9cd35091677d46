// One transcription job side by side with a bare pipeline, in one run:
// run_job over ten minutes of espeak-ng speech with the generated transducer
// (decoding, the chunk plan, recognition with a checkpoint written and
// synced in a job store after each chunk, the result) against FFmpeg decoding, the detector and the
// recognizer called directly on the same chunks without checkpoints. Also
// the runtime's scan of a store holding 10,000 finished jobs, which it runs
// once a second, beside reading and decoding every job.json on each pass. The real-time factors of real models need a machine with a
// catalog model; this one measures what the pipeline adds around the toolkit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "audio.hpp"
#include "engine.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "runtime.hpp"
#include "scratch.hpp"
#include "store.hpp"
#include "testkit/testkit.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
namespace stt = deza_vezi_stt;

struct RunFixtures {
  bench_support::Scratch scratch;
  std::string wav;  // ten minutes of 16 kHz speech
  fs::path model;
  bool ok = false;
};

bool run_sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void make_run_fixtures(RunFixtures& x) {
  const fs::path d = x.scratch.dir;
  const fs::path phrase = d / "phrase.wav", speech = d / "speech.wav";
  bool ok = run_sh("espeak-ng -w " + (d / "p.wav").string() +
                   " 'The quick brown fox jumps over the lazy dog. Speech recognition works on chunks.'") &&
            run_sh("sox " + (d / "p.wav").string() + " -r 16000 -c 1 -b 16 " + phrase.string() + " pad 0 1.2") &&
            run_sh("sox " + phrase.string() + " " + speech.string() + " repeat 99 trim 0 600");
  if (ok) {
    std::ifstream in(speech, std::ios::binary);
    x.wav.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  x.model = d / "model";
  const auto script = testkit::source_dir() / "testing/fixtures/stt/make_transducer.py";
  x.ok = ok && run_sh("/usr/bin/python3 -I " + script.string() + " " + x.model.string());
}

RunFixtures& run_fixtures() {
  static RunFixtures f;
  static const bool made = (make_run_fixtures(f), true);
  (void)made;
  return f;
}

fs::path silero_model() { return testkit::source_dir() / "testing/npm/models/silero_vad.onnx"; }

stt::engine::ModelFiles model_files() {
  const fs::path m = run_fixtures().model;
  return {m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx", false,
          stt::engine::SttEngine::ParakeetTransducer};
}

void BM_RunJob_Pipeline(benchmark::State& state) {
  if (!run_fixtures().ok) return state.SkipWithError("fixtures could not be made");
  auto rec = stt::engine::Transcriber::load(model_files(), stt::engine::EngineOpts::create(4, {}));
  if (!rec.ok()) return state.SkipWithError(rec.error().c_str());
  auto det = stt::vad::build_vad(silero_model().string());
  if (!det.ok()) return state.SkipWithError(det.error().c_str());
  // The worker's save step: the record written, synced and renamed in a
  // job store after each change, finished chunks kept for the run.
  bench_support::Scratch store_dir;
  const stt::store::Store store(store_dir.dir / "transcribe");
  std::size_t checkpoints = 0;
  std::chrono::steady_clock::duration saving{};
  std::string write_error;
  for (auto _ : state) {
    stt::job::ChunkTexts texts;
    stt::pipeline::Save save = [&](const stt::job::Job& j) {
      ++checkpoints;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto w = store.write_job(j, texts); !w.ok()) write_error = w.error();
      saving += std::chrono::steady_clock::now() - t0;
    };
    stt::pipeline::Report report = [](const stt::pipeline::Notice&) {};
    stt::job::Job job = stt::job::Job::create("bench", "speech.wav", {});
    auto r = stt::pipeline::run_job(job, run_fixtures().wav, *rec, *det, nullptr, save, report, "bench");
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->text);
  }
  if (!write_error.empty()) return state.SkipWithError(write_error.c_str());
  state.counters["audio_s_per_s"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["checkpoints"] = static_cast<double>(checkpoints) / static_cast<double>(state.iterations());
  // The wall time of the checkpoints per run, in milliseconds.
  state.counters["checkpoint_ms"] = std::chrono::duration<double, std::milli>(saving).count() /
                                    static_cast<double>(state.iterations());
}

void BM_RunJob_Bare(benchmark::State& state) {
  if (!run_fixtures().ok) return state.SkipWithError("fixtures could not be made");
  auto rec = stt::engine::Transcriber::load(model_files(), stt::engine::EngineOpts::create(4, {}));
  if (!rec.ok()) return state.SkipWithError(rec.error().c_str());
  auto det = stt::vad::build_vad(silero_model().string());
  if (!det.ok()) return state.SkipWithError(det.error().c_str());
  const auto& wav = run_fixtures().wav;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size());
  for (auto _ : state) {
    auto signal = stt::audio::decode_to_mono_16k(bytes, std::string("wav"));
    if (!signal.ok()) return state.SkipWithError(signal.error().c_str());
    std::size_t tokens = 0;
    for (const auto& span : stt::vad::chunk_audio(*det, *signal, 300.0f)) {
      auto r = rec->transcribe(span.samples);
      if (!r.ok()) return state.SkipWithError(r.error().c_str());
      tokens += r->tokens.size();
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The scan reads every job it has not handed over; finished jobs are read
// again each second. Its processor time per pass is its cost per second.
struct FinishedStore {
  bench_support::Scratch scratch;
  stt::store::Store store{scratch.dir / "transcribe"};
  FinishedStore() {
    for (int i = 0; i < 10000; ++i) {
      stt::job::Job job = stt::job::Job::create("job-" + std::to_string(i), "audio.wav", {});
      job.status = stt::job::JobStatus::Completed;
      job.transcript_text = "a finished transcript of a short recording";
      (void)store.write_job(job);
    }
  }
};

FinishedStore& finished_store() {
  static FinishedStore s;
  return s;
}

void BM_Scan_10000Finished(benchmark::State& state) {
  stt::runtime::JobScan scan(finished_store().store);
  const std::unordered_set<std::string> handed;
  std::size_t due = scan.due(handed).size();  // the first pass reads every job
  for (auto _ : state) due = scan.due(handed).size();
  state.counters["due"] = static_cast<double>(due);
}

// Every job.json read and decoded on each pass.
void BM_Scan_10000Finished_ReadEach(benchmark::State& state) {
  const auto& store = finished_store().store;
  std::size_t due = 0;
  for (auto _ : state) {
    due = 0;
    for (const auto& id : store.list_job_ids()) {
      auto job = store.read_job(id);
      if (job.ok() && (job->status == stt::job::JobStatus::Pending || job->status == stt::job::JobStatus::Running))
        ++due;
    }
  }
  state.counters["due"] = static_cast<double>(due);
}

// The same files read without decoding them: what any scan must pay.
void BM_Scan_10000Finished_BareRead(benchmark::State& state) {
  const auto& store = finished_store().store;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& entry : fs::directory_iterator(store.root())) {
      auto text = stt::store::read_regular(entry.path() / "job.json", stt::store::kMaxJobFileBytes,
                                             stt::store::Links::refuse);
      if (text.ok()) bytes += text->size();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_RunJob_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RunJob_Bare)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Scan_10000Finished)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Scan_10000Finished_ReadEach)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Scan_10000Finished_BareRead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
