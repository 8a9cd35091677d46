// Speech input side by side with the raw peers, in one run:
// decode_to_mono_16k of ten minutes of 44.1 kHz stereo MP3 and FLAC against
// ffmpeg writing the same 16 kHz mono float samples; chunk_audio over ten
// minutes of speech against a bare loop of the detector's calls; transcribe
// of 30 s chunks with the generated model against the bare C API calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio.hpp"
#include "engine.hpp"
#include "scratch.hpp"
#include "testkit/testkit.hpp"
#include "toolkit/library.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
namespace stt = deza_vezi_stt;

struct Fixtures {
  bench_support::Scratch scratch;
  fs::path mp3, flac, model;
  std::vector<float> speech;  // ten minutes, 16 kHz
  bool ok = false;
};

// True only when the shell command exits with status 0; every fixture step goes through this, so
// one failed tool turns into a false result.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each external step is chained with &&, so the first failure skips every later command and leaves
// x.ok false. Every benchmark then skips with an error instead of timing missing files.
void make_fixtures(Fixtures& x) {
  const fs::path d = x.scratch.dir;
  x.mp3 = d / "ten.mp3";
  x.flac = d / "ten.flac";
  // Two 600 s lavfi sources at 44.1 kHz (a 220 Hz sine and low-amplitude noise) are merged into
  // two channels. The MP3 and FLAC files are encoded from the same signal.
  const std::string src = "-f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=600\" -f lavfi -i "
                          "\"anoisesrc=sample_rate=44100:duration=600:amplitude=0.05\" -filter_complex amerge -ac 2";
  bool ok = sh("ffmpeg -nostdin -loglevel error -y " + src + " -c:a libmp3lame " + x.mp3.string()) &&
            sh("ffmpeg -nostdin -loglevel error -y " + src + " -c:a flac " + x.flac.string());
  // Ten minutes of speech: espeak-ng phrases with pauses, repeated.
  const fs::path phrase = d / "phrase.wav", speech = d / "speech.wav";
  // The spoken phrase is resampled to 16 kHz mono 16-bit and padded with 1.2 s of silence. It is
  // then played 100 times (repeat 99) and trimmed to exactly 600 s, so the detector sees regular
  // speech and pause pairs.
  ok = ok &&
       sh("espeak-ng -w " + (d / "p.wav").string() +
          " 'The quick brown fox jumps over the lazy dog. Speech recognition works on chunks.'") &&
       sh("sox " + (d / "p.wav").string() + " -r 16000 -c 1 -b 16 " + phrase.string() + " pad 0 1.2") &&
       sh("sox " + phrase.string() + " " + speech.string() + " repeat 99 trim 0 600");
  if (ok) {
    // The WAV goes through the same decoder that is under test, so x.speech holds 16 kHz mono
    // floats: 600 s gives 9,600,000 samples.
    auto r = stt::audio::decode_to_mono_16k(bytes_of(speech), std::string("wav"));
    ok = r.ok();
    if (ok) x.speech = std::move(*r);
  }
  x.model = d / "model";
  const auto script = testkit::source_dir() / "testing/fixtures/stt/make_transducer.py";
  // The transducer model is generated only if every audio fixture was made.
  ok = ok && sh("/usr/bin/python3 -I " + script.string() + " " + x.model.string());
  x.ok = ok;
}

Fixtures& fixtures() {
  static Fixtures f;
  // The comma expression runs make_fixtures exactly once, on the first call; function-local static
  // initialisation is done once even across threads.
  static const bool made = (make_fixtures(f), true);
  (void)made;
  return f;
}

void decode_ours(benchmark::State& state, const fs::path& file, const char* ext) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  // The file is read before the timed loop, so each iteration measures decoding from memory only,
  // not disk reads.
  const auto bytes = bytes_of(file);
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = stt::audio::decode_to_mono_16k(bytes, std::string(ext));
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    // Only the last iteration's sample count is kept for the counter; every iteration decodes the
    // same bytes.
    n = r->size();
  }
  state.counters["samples"] = static_cast<double>(n);
}

void decode_ffmpeg(benchmark::State& state, const fs::path& file) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  // Each iteration starts a single-threaded ffmpeg process that writes raw float samples to
  // /dev/null. The time includes process start-up and reading the file, which decode_ours does not
  // pay.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i " + file.string() +
                          " -ac 1 -ar 16000 -f f32le -y /dev/null";
  for (auto _ : state)
    if (!sh(cmd)) return state.SkipWithError("ffmpeg failed");
}

void BM_DecodeMp3_Ours(benchmark::State& s) { decode_ours(s, fixtures().mp3, "mp3"); }
void BM_DecodeMp3_Ffmpeg(benchmark::State& s) { decode_ffmpeg(s, fixtures().mp3); }
void BM_DecodeFlac_Ours(benchmark::State& s) { decode_ours(s, fixtures().flac, "flac"); }
void BM_DecodeFlac_Ffmpeg(benchmark::State& s) { decode_ffmpeg(s, fixtures().flac); }

fs::path silero() { return testkit::source_dir() / "testing/npm/models/silero_vad.onnx"; }

void BM_ChunkAudio_Ours(benchmark::State& state) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  auto det = stt::vad::build_vad(silero().string());
  if (!det.ok()) return state.SkipWithError(det.error().c_str());
  std::size_t spans = 0;
  // The counter keeps the span count from the last iteration; each call plans the whole ten
  // minutes afresh.
  for (auto _ : state) spans = stt::vad::chunk_audio(*det, fixtures().speech, 300.0f).size();
  state.counters["spans"] = static_cast<double>(spans);
}

void BM_ChunkAudio_BareDetector(benchmark::State& state) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  auto table = stt::toolkit::api();
  if (!table.ok()) return state.SkipWithError(table.error().c_str());
  const stt::toolkit::Api& api = **table;
  const std::string path = silero().string();
  auto cfg = stt::vad::vad_config(path.c_str());
  // The detector is made once, outside the timing, and destroyed after the loop. The early returns
  // above it leave nothing to free.
  stt::toolkit::VoiceActivityDetector* det = api.create_voice_activity_detector(&cfg, 60.0f);
  if (!det) return state.SkipWithError("no detector");
  const auto& sig = fixtures().speech;
  std::size_t segments = 0;
  for (auto _ : state) {
    // Reset first so each iteration starts from an empty detector and counts only its own
    // segments.
    api.voice_activity_detector_reset(det);
    segments = 0;
    // The signal is fed in fixed 512-sample blocks: 9,600,000 / 512 = 18,750 blocks, with no
    // remainder for ten minutes at 16 kHz. Blocks stop before a partial tail.
    for (std::size_t at = 0; at + 512 <= sig.size(); at += 512) {
      api.voice_activity_detector_accept_waveform(det, sig.data() + at, 512);
      while (!api.voice_activity_detector_empty(det)) {
        // The front segment is destroyed before pop, so the loop frees every segment the detector
        // hands out.
        api.destroy_speech_segment(api.voice_activity_detector_front(det));
        api.voice_activity_detector_pop(det);
        ++segments;
      }
    }
    // Flush emits any speech still open at the end, and it is drained the same way.
    api.voice_activity_detector_flush(det);
    while (!api.voice_activity_detector_empty(det)) {
      api.destroy_speech_segment(api.voice_activity_detector_front(det));
      api.voice_activity_detector_pop(det);
      ++segments;
    }
  }
  api.destroy_voice_activity_detector(det);
  state.counters["segments"] = static_cast<double>(segments);
}

stt::engine::ModelFiles model_files() {
  const auto m = fixtures().model;
  return {m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx", false,
          stt::engine::SttEngine::ParakeetTransducer};
}

// The first 30 s: 30 × 16,000 = 480,000 samples, well inside the ten-minute signal.
std::span<const float> chunk30() { return std::span<const float>(fixtures().speech).subspan(0, 30 * 16000); }

void BM_Transcribe30s_Ours(benchmark::State& state) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  // The recognizer is loaded once outside the loop, so only transcribe is timed.
  auto t = stt::engine::Transcriber::load(model_files(), stt::engine::EngineOpts::create(1, {}));
  if (!t.ok()) return state.SkipWithError(t.error().c_str());
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto r = t->transcribe(chunk30());
    if (!r.ok()) return state.SkipWithError(r.error().c_str());
    tokens = r->tokens.size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_Transcribe30s_BareApi(benchmark::State& state) {
  if (!fixtures().ok) return state.SkipWithError("fixtures could not be made");
  auto t = stt::engine::Transcriber::load(model_files(), stt::engine::EngineOpts::create(1, {}));
  if (!t.ok()) return state.SkipWithError(t.error().c_str());
  // This uses the same loaded recognizer's function table and handle, so both benchmarks run the
  // same model. The difference is what transcribe adds around these calls.
  const stt::toolkit::Api& api = t->recognizer()->api();
  const stt::toolkit::OfflineRecognizer* rec = t->recognizer()->offline();
  const auto chunk = chunk30();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh stream is made and destroyed every iteration, as one transcription needs.
    const stt::toolkit::OfflineStream* s = api.create_offline_stream(rec);
    api.accept_waveform_offline(s, 16000, chunk.data(), static_cast<std::int32_t>(chunk.size()));
    api.decode_offline_stream(rec, s);
    const char* json = api.get_offline_stream_result_as_json(s);
    // Reading the JSON length keeps the result in use; a null result counts as zero bytes.
    bytes = json ? std::char_traits<char>::length(json) : 0;
    benchmark::DoNotOptimize(bytes);
    api.destroy_offline_stream_result_json(json);
    api.destroy_offline_stream(s);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// Real time is used because the ffmpeg peers run in child processes, whose CPU time is not counted
// for this process.
BENCHMARK(BM_DecodeMp3_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeMp3_Ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeFlac_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeFlac_Ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ChunkAudio_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkAudio_BareDetector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transcribe30s_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transcribe30s_BareApi)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
