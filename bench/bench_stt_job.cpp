// The checkpoint of a three-hour transcription job (36 chunks, 3,000
// segments with their words): writing it through the job store against the
// bare write, sync and rename of the same bytes; our encoder against
// nlohmann's dump of the same tree; our reader against nlohmann's parse of
// the same text; and the result's assembly with 2,000 speaker turns. The
// store's write is measured cold (every chunk encoded: the first write
// after a start) and as the run's last checkpoint (the chunks finished
// before it kept from the previous one); CheckpointBesideBare runs that
// checkpoint and the bare write in alternating short blocks and reports
// medians and the spread of their ratio, the figure to trust on a busy disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_files.hpp"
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

// The last chunk of the job as a run finishes it, in one of two versions
// that differ in one letter (the same length of text): a run's checkpoints alternate between them, so
// every write finds the 35 chunks before it kept from the previous write and
// encodes (and keeps) the newest one afresh, as a run does, without any work
// outside the timing.
class Checkpoints {
 public:
  Checkpoints() : jobs_{big_job(), big_job()} {
    for (auto& w : jobs_[1].chunks.back().segments.front().words)
      if (w.text[0] >= 'a' && w.text[0] <= 'z') {
        w.text[0] = static_cast<char>(w.text[0] - 'a' + 'A');
        break;
      }
  }
  const Job& next() { return jobs_[turn_++ & 1]; }
  deza_vezi_stt::job::ChunkTexts& texts() { return texts_; }

 private:
  Job jobs_[2];
  unsigned turn_ = 0;
  deza_vezi_stt::job::ChunkTexts texts_;
};

void WriteJobCheckpoint(benchmark::State& state) {
  TempDir dir;
  deza_vezi_stt::store::Store store(dir.path);
  Checkpoints runs;
  if (!store.write_job(runs.next(), runs.texts()).ok()) state.SkipWithError("write failed");
  for (auto _ : state) {
    if (!store.write_job(runs.next(), runs.texts()).ok()) state.SkipWithError("write failed");
  }
}

// The same bytes written, synced and renamed with nothing else.
struct Bare {
  fs::path tmp, dst;
  explicit Bare(const fs::path& dir) : tmp(dir / "job.json.tmp"), dst(dir / "job.json") {}
  bool write(const std::string& text) const {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return ok && ::rename(tmp.c_str(), dst.c_str()) == 0;
  }
};

void BareWrite(benchmark::State& state) {
  TempDir dir;
  const Bare bare(dir.path);
  const std::string& text = job_text();
  for (auto _ : state) {
    if (!bare.write(text)) state.SkipWithError("bare write failed");
  }
}

// The checkpoint and the bare write side by side: short blocks of each,
// alternating (and alternating which goes first), so that the sync's swings
// (the disk, the other programs on the machine) fall on both alike. Reports
// the median wall and CPU time of one write on each side, and the ratio of
// ours to bare per pair of neighbouring blocks: its median and the 10th and
// 90th percentiles.
struct Times {
  double wall_ms, cpu_ms;
};

Times now_times() {
  timespec w{}, c{};
  ::clock_gettime(CLOCK_MONOTONIC, &w);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
  return {w.tv_sec * 1e3 + w.tv_nsec / 1e6, c.tv_sec * 1e3 + c.tv_nsec / 1e6};
}

void CheckpointBesideBare(benchmark::State& state) {
  constexpr int kBlocks = 80;
  constexpr int kPerBlock = 3;
  TempDir ours_dir, bare_dir;
  deza_vezi_stt::store::Store store(ours_dir.path);
  const Bare bare(bare_dir.path);
  Checkpoints runs;
  const std::string& text = job_text();
  bool ok = store.write_job(runs.next(), runs.texts()).ok() && bare.write(text);
  for (auto _ : state) {
    std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu, wall_ratio, cpu_ratio;
    for (int b = 0; b < kBlocks && ok; ++b) {
      Times side[2] = {{0, 0}, {0, 0}};  // ours, bare: this block's sums
      for (int half = 0; half < 2; ++half) {
        const bool ours = (half == 0) == (b % 2 == 0);
        for (int i = 0; i < kPerBlock; ++i) {
          const Times t0 = now_times();
          ok = ok && (ours ? store.write_job(runs.next(), runs.texts()).ok() : bare.write(text));
          const Times t1 = now_times();
          const double w = t1.wall_ms - t0.wall_ms, c = t1.cpu_ms - t0.cpu_ms;
          (ours ? ours_wall : bare_wall).push_back(w);
          (ours ? ours_cpu : bare_cpu).push_back(c);
          side[ours ? 0 : 1].wall_ms += w;
          side[ours ? 0 : 1].cpu_ms += c;
        }
      }
      wall_ratio.push_back(side[0].wall_ms / side[1].wall_ms);
      cpu_ratio.push_back(side[0].cpu_ms / side[1].cpu_ms);
    }
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.counters["ours_wall_ms"] = bench_support::percentile(ours_wall, 0.5);
    state.counters["bare_wall_ms"] = bench_support::percentile(bare_wall, 0.5);
    state.counters["ours_cpu_ms"] = bench_support::percentile(ours_cpu, 0.5);
    state.counters["bare_cpu_ms"] = bench_support::percentile(bare_cpu, 0.5);
    state.counters["wall_x_p10"] = bench_support::percentile(wall_ratio, 0.1);
    state.counters["wall_x"] = bench_support::percentile(wall_ratio, 0.5);
    state.counters["wall_x_p90"] = bench_support::percentile(wall_ratio, 0.9);
    state.counters["cpu_x"] = bench_support::percentile(cpu_ratio, 0.5);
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
BENCHMARK(CheckpointBesideBare)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ComposeWithTurns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
