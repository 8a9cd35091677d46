// The checkpoint of a three-hour transcription job (36 chunks, 3,000
// segments with their words): writing it through the job store against the
// bare write, sync and rename of the same bytes; our encoder against
// nlohmann's dump of the same tree; our reader against nlohmann's parse of
// the same text; and the result's assembly with 2,000 speaker turns. The
// store's write is measured cold (every chunk encoded: the first write
// after a start) and as the run's last checkpoint (the chunks finished
// before it kept from the previous one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "job.hpp"
#include "pipeline.hpp"
#include "result/record.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
using deza_vezi_stt::job::Job;

constexpr int kChunks = 36;
constexpr int kSegments = 3000;
constexpr int kTurns = 2000;
constexpr float kHours = 3.0f * 3600.0f;

const char* const kWords[] = {"bonjour", "à", "tous,", "merci", "d'être", "venus", "aujourd'hui", "pour",
                              "parler", "du", "projet", "et", "de", "la", "suite."};

const Job& big_job() {
  static const Job job = [] {
    std::mt19937 rng(7);
    Job j = Job::create("job_0123456789abcdef01234567", "meeting.m4a", {std::string("fr"), true, 3});
    j.status = deza_vezi_stt::job::JobStatus::Completed;
    j.audio_duration_s = kHours;
    const float chunk_len = kHours / kChunks;
    const float seg_len = kHours / kSegments;
    int seg = 0;
    for (int c = 0; c < kChunks; ++c) {
      deza_vezi_stt::job::Chunk ch;
      ch.index = static_cast<std::uint64_t>(c);
      ch.start_s = c * chunk_len;
      ch.end_s = (c + 1) * chunk_len;
      ch.done = true;
      for (; seg < (c + 1) * kSegments / kChunks; ++seg) {
        const float t0 = seg * seg_len;
        std::vector<deza_vezi_stt::result::Word> words;
        const int n = 6 + static_cast<int>(rng() % 6);
        for (int w = 0; w < n; ++w) {
          const float ws = t0 + w * (seg_len / n) + 0.0137f;
          words.push_back({kWords[rng() % std::size(kWords)], ws, ws + seg_len / n * 0.8f});
        }
        auto s = deza_vezi_stt::result::Segment::from_words(words);
        s.words = std::move(words);
        ch.segments.push_back(std::move(s));
      }
      j.chunks.push_back(std::move(ch));
    }
    j.transcript_text = deza_vezi_stt::pipeline::partial_transcript(j);
    j.detected_language = "fr";
    return j;
  }();
  return job;
}

std::vector<deza_vezi_stt::diarize::Turn> turns() {
  std::vector<deza_vezi_stt::diarize::Turn> t;
  const float len = kHours / kTurns;
  for (int i = 0; i < kTurns; ++i)
    t.push_back({i * len, (i + 1) * len, "SPEAKER_0" + std::to_string(i % 3)});
  return t;
}

const std::string& job_text() {
  static const std::string t = deza_vezi_stt::job::encode(big_job());
  return t;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-stt-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void EncodeOurs(benchmark::State& state) {
  const Job& j = big_job();
  for (auto _ : state) {
    std::string text = deza_vezi_stt::job::encode(j);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job_text().size()));
}

void EncodeNlohmann(benchmark::State& state) {
  const auto tree = nlohmann::ordered_json::parse(job_text());
  for (auto _ : state) {
    std::string text = tree.dump(2);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job_text().size()));
}

void DecodeOurs(benchmark::State& state) {
  const std::string& text = job_text();
  for (auto _ : state) {
    auto j = deza_vezi_stt::job::decode(text);
    if (!j.ok()) state.SkipWithError(j.error().c_str());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void DecodeNlohmann(benchmark::State& state) {
  const std::string& text = job_text();
  for (auto _ : state) {
    auto tree = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadJob(benchmark::State& state) {
  TempDir dir;
  deza_vezi_stt::store::Store store(dir.path);
  if (!store.write_job(big_job()).ok()) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto j = store.read_job(big_job().id);
    if (!j.ok()) state.SkipWithError(j.error().c_str());
    benchmark::DoNotOptimize(j);
  }
}

void WriteJob(benchmark::State& state) {
  TempDir dir;
  deza_vezi_stt::store::Store store(dir.path);
  for (auto _ : state) {
    if (!store.write_job(big_job()).ok()) state.SkipWithError("write failed");
  }
}

// The checkpoint a run writes after the last of the 36 chunks: the 35
// before it were encoded by the previous checkpoints and are kept.
void WriteJobCheckpoint(benchmark::State& state) {
  TempDir dir;
  deza_vezi_stt::store::Store store(dir.path);
  deza_vezi_stt::job::ChunkTexts warm;
  Job before = big_job();
  before.chunks.back().done = false;
  before.chunks.back().segments.clear();
  if (!store.write_job(before, warm).ok()) state.SkipWithError("write failed");
  // A run keeps its texts from one checkpoint to the next: the previous
  // round's copy is dropped outside the timing, as a run never drops it.
  deza_vezi_stt::job::ChunkTexts texts;
  for (auto _ : state) {
    state.PauseTiming();
    texts = warm;
    state.ResumeTiming();
    if (!store.write_job(big_job(), texts).ok()) state.SkipWithError("write failed");
  }
}

// The same bytes written, synced and renamed with nothing else.
void BareWrite(benchmark::State& state) {
  TempDir dir;
  const std::string& text = job_text();
  const fs::path tmp = dir.path / "job.json.tmp";
  const fs::path dst = dir.path / "job.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      state.SkipWithError("bare write failed");
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
  }
}

void ComposeWithTurns(benchmark::State& state) {
  const Job& j = big_job();
  const auto t = turns();
  for (auto _ : state) {
    auto v = deza_vezi_stt::result::compose_verbose_json(deza_vezi_stt::pipeline::finalize_segments(j.chunks), t,
                                                         j.transcript_text, j.detected_language, j.audio_duration_s);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(EncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadJob)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteJob)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteJobCheckpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BareWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(ComposeWithTurns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
