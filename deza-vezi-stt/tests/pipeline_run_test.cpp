// One job through the pipeline with scripted steps: the plan kept or
// replaced, checkpoints and notices in order, the stall budget on the run's
// clock, the reported language and the speaker turns; decoding is FFmpeg's.
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio.hpp"

namespace pipeline_run_test {

namespace pl = deza_vezi_stt::pipeline;
using deza_vezi_stt::Recognized;
using deza_vezi_stt::Span;
using deza_vezi_stt::job::Chunk;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobStatus;
using Engine = reda_vovu_zira::stt_model::catalog::SttEngine;
using Clock = std::chrono::steady_clock;

// A run's scripted world: a signal of `seconds`, cut every `every` seconds
// (plus `shift` on each bound), recognised as "chunk N" per chunk.
struct World {
  float seconds = 20.0f;
  float every = 10.0f;
  float shift = 0.0f;
  std::vector<std::size_t> recognised;  // chunk indices by the samples' first value
  std::vector<std::string> notices;
  std::vector<Job> saves;
  Clock::time_point t0 = Clock::now();
  std::vector<Clock::duration> clock;  // successive readings after t0; the last repeats
  std::size_t reads = 0;
  std::optional<std::size_t> fail_on;
  bool diarizer = false;
  std::optional<std::int32_t> asked_speakers;

  // Each closure captures this World by pointer, so the World must outlive every call made through
  // the returned Steps, and the scripted fields can be changed between builds.
  pl::Steps steps(Engine engine = Engine::ParakeetTransducer, std::string language = "en") {
    pl::Steps s;
    s.engine = engine;
    s.language = std::move(language);
    // Decoding ignores the bytes and the extension hint and yields seconds * 16000 zero samples,
    // so the default 20 s gives 320000 samples.
    s.decode = [this](std::span<const std::uint8_t>, const std::optional<std::string>&) {
      return reda_vovu_zira::Result<std::vector<float>>(std::vector<float>(static_cast<std::size_t>(seconds * 16000)));
    };
    // The plan cuts the signal into spans of min(every, cap) seconds; with Canary's 30 s cap and
    // every = 30, a 150 s signal gives five spans.
    s.plan = [this](std::span<const float> signal, float cap) {
      std::vector<Span> out;
      const float d = static_cast<float>(signal.size()) / 16000.0f;
      const float step = std::min(every, cap);
      // Tracing 20 s with step 10: a = 0 gives [0, 10 + shift]; a = 10 gives [10 + shift, 20],
      // because the final end gets no shift since a + step is not below d.
      for (float a = 0.0f; a < d; a += step) {
        Span sp;
        sp.start = a == 0.0f ? 0.0f : a + shift;
        sp.end = std::min(a + step, d) + (a + step < d ? shift : 0.0f);
        // Each span carries one sample, which is its own index, so recognize can tell which chunk
        // it was handed.
        sp.samples.assign(1, static_cast<float>(out.size()));
        out.push_back(std::move(sp));
      }
      return out;
    };
    // The chunk index is recorded before any scripted failure, so a failing chunk still shows up
    // in recognised.
    s.recognize = [this](std::span<const float> samples) -> reda_vovu_zira::Result<Recognized> {
      const auto i = static_cast<std::size_t>(samples[0]);
      recognised.push_back(i);
      if (fail_on && *fail_on == i) return reda_vovu_zira::fail("recognizer broke on chunk {}", i);
      Recognized r;
      r.text = "chunk " + std::to_string(i);
      return r;
    };
    // Only when diarizer is set do the steps get a diarizer engine and a diarize step; otherwise
    // both stay unset.
    if (diarizer) {
      s.diarizer_engine = [](std::optional<std::int32_t>) { return "nemotron"; };
      s.diarize = [this](std::span<const float>, std::optional<std::int32_t> n)
          -> reda_vovu_zira::Result<std::vector<deza_vezi_stt::diarize::Turn>> {
        asked_speakers = n;
        // Two fixed turns that split the 20 s signal at 9 s.
        return std::vector<deza_vezi_stt::diarize::Turn>{{0.0f, 9.0f, "SPEAKER_00"}, {9.0f, 20.0f, "SPEAKER_01"}};
      };
    }
    // With no scripted readings the clock never moves from t0; otherwise each call takes the next
    // reading and the last one repeats once they run out.
    s.now = [this] {
      if (clock.empty()) return t0;
      const auto i = std::min(reads++, clock.size() - 1);
      return t0 + clock[i];
    };
    return s;
  }

  pl::Save save() {
    // Every checkpoint is copied, so tests can inspect the job's state at each save in order.
    return [this](const Job& j) { saves.push_back(j); };
  }
  pl::Report report() {
    // A start notice becomes "start <id>" and a chunk notice becomes "chunk <index>
    // <start>-<end>", with the bounds truncated to whole seconds.
    return [this](const pl::Notice& n) {
      notices.push_back(n.kind == pl::Notice::Kind::Start
                            ? "start " + std::string(n.job_id)
                            : "chunk " + std::to_string(n.index) + " " + std::to_string(static_cast<int>(n.start)) +
                                  "-" + std::to_string(static_cast<int>(n.end)));
    };
  }
};

// A fresh job with default parameters.
Job pending_job() { return Job::create("job1", "audio.wav", {}); }

// A chunk as an earlier run would have stored it; non-empty text adds one segment spanning the
// chunk with id 7, so tests can see the ids renumbered.
Chunk stored(std::uint64_t i, float s, float e, bool done, std::string text = {}) {
  Chunk c;
  c.index = i;
  c.start_s = s;
  c.end_s = e;
  c.done = done;
  if (!text.empty()) {
    deza_vezi_stt::result::Segment g;
    g.start = s;
    g.end = e;
    g.text = std::move(text);
    g.id = 7;
    c.segments.push_back(std::move(g));
  }
  return c;
}

// These budgets fit six times the argument with a floor of 120 s; the engine caps are 30 s for
// Canary and Cohere and 300 s for the other two.
TEST(SttPipelineRun, BudgetsCapsAndHints) {
  EXPECT_EQ(pl::stall_budget(10.0f), 120.0f);
  EXPECT_EQ(pl::stall_budget(20.0f), 120.0f);
  EXPECT_EQ(pl::stall_budget(60.0f), 360.0f);
  EXPECT_EQ(pl::chunk_cap_for(Engine::Canary), 30.0f);
  EXPECT_EQ(pl::chunk_cap_for(Engine::Cohere), 30.0f);
  EXPECT_EQ(pl::chunk_cap_for(Engine::ParakeetTransducer), 300.0f);
  EXPECT_EQ(pl::chunk_cap_for(Engine::NemotronStreaming), 300.0f);
  // The hint is the text after the last dot of the final path component: none without a dot, for a
  // leading-dot name or when the dot is only in a directory, empty after a trailing dot, and none
  // for the two raw high bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> hints{
      {"audio.wav", "wav"},       {"a.b.ogg", "ogg"},         {"noext", std::nullopt},
      {".hidden", std::nullopt},  {"dir.d/file", std::nullopt}, {"dir/x.", ""},
      {"x.\xff\xfe", std::nullopt}};
  for (const auto& [name, want] : hints) EXPECT_EQ(pl::extension_hint(name), want) << name;
}

TEST(SttPipelineRun, AFreshJobIsPlannedRecognisedAndCompleted) {
  World w;
  Job job = pending_job();
  // The arguments are the job to update in place, the audio bytes, the steps, the checkpoint sink,
  // the notice sink and the job id shown in the start notice.
  auto r = pl::run_job(job, "bytes", w.steps(), w.save(), w.report(), "job1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(w.recognised, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(w.notices, (std::vector<std::string>{"start job1", "chunk 0 0-10", "chunk 1 10-20"}));
  // Saves: running, one per chunk, completed.
  ASSERT_EQ(w.saves.size(), 4u);
  EXPECT_EQ(w.saves[0].status, JobStatus::Running);
  EXPECT_FALSE(w.saves[0].chunks[0].done);
  EXPECT_TRUE(w.saves[1].chunks[0].done);
  EXPECT_FALSE(w.saves[1].chunks[1].done);
  EXPECT_EQ(w.saves[3].status, JobStatus::Completed);
  EXPECT_EQ(job.status, JobStatus::Completed);
  EXPECT_EQ(job.audio_duration_s, 20.0f);
  // The transcript joins the segment texts with single spaces.
  EXPECT_EQ(job.transcript_text, "chunk 0 chunk 1");
  EXPECT_EQ(r->text, "chunk 0 chunk 1");
  EXPECT_EQ(r->language, "en");
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[1].id, 1u);
  // Diarization was not asked for, so the result has no speakers list.
  EXPECT_FALSE(r->speakers);
}

TEST(SttPipelineRun, AMatchingPlanKeepsDoneChunksAndAnOffPlanIsReplaced) {
  struct Case {
    float shift;
    std::vector<std::size_t> recognised;
    std::string text;
  };
  // Within 1 ms the stored chunks stay (their stored bounds too); 2 ms off re-plans.
  for (const Case& c : {Case{0.0005f, {1}, "stored zero chunk 1"}, Case{0.002f, {0, 1}, "chunk 0 chunk 1"}}) {
    World w;
    w.shift = c.shift;
    Job job = pending_job();
    job.status = JobStatus::Running;
    job.chunks = {stored(0, 0.0f, 10.0f, true, "stored zero"), stored(1, 10.0f, 20.0f, false)};
    auto r = pl::run_job(job, "bytes", w.steps(), w.save(), w.report(), "job1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(w.recognised, c.recognised) << c.shift;
    EXPECT_EQ(r->text, c.text);
    ASSERT_EQ(r->segments.size(), 2u);
    // Chunk 0's stored segment id 7 is renumbered to 0 in the result.
    EXPECT_EQ(r->segments[0].id, 0u);
    EXPECT_EQ(r->segments[1].id, 1u);
    if (c.recognised.size() == 1) {
      EXPECT_EQ(w.notices, (std::vector<std::string>{"start job1", "chunk 1 10-20"}));
      // The stored 10.0 is kept rather than the planned 10.0005.
      EXPECT_EQ(job.chunks[1].start_s, 10.0f);  // stored bounds kept
    }
  }
}

TEST(SttPipelineRun, EveryChunkDoneStillCompletesWithoutRecognition) {
  World w;
  Job job = pending_job();
  job.params.language = "de";
  job.params.diarize = true;
  job.chunks = {stored(0, 0.0f, 10.0f, true, "one"), stored(1, 10.0f, 20.0f, true, "two")};
  w.diarizer = true;
  job.params.num_speakers = 2;
  // The job asks for "de" while the steps use Canary with "fr", to show which language gets
  // reported.
  auto r = pl::run_job(job, "bytes", w.steps(Engine::Canary, "fr"), w.save(), w.report(), "job1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(w.recognised.empty());
  // With every chunk done, only the start notice is sent and no chunk notices.
  EXPECT_EQ(w.notices, (std::vector<std::string>{"start job1"}));
  EXPECT_EQ(r->text, "one two");
  EXPECT_EQ(r->language, "de");  // the job's language whatever the recognizer's
  // The job's num_speakers is passed through to diarize.
  EXPECT_EQ(w.asked_speakers, 2);
  ASSERT_TRUE(r->speakers);
  EXPECT_EQ(r->speakers->size(), 2u);
  EXPECT_EQ(job.diarization.size(), 2u);
  EXPECT_EQ(job.status, JobStatus::Completed);
}

TEST(SttPipelineRun, LanguageAndDiarizationWithoutADiarizer) {
  // No language asked on an "auto" recognizer: none reported; diarization
  // asked without a diarizer: no speakers and no turns.
  World w;
  Job job = pending_job();
  job.params.diarize = true;
  // These turns from an earlier run must be cleared when no diarizer is present.
  job.diarization = {{0.0f, 1.0f, "SPEAKER_00"}};  // an earlier run's turns go
  auto r = pl::run_job(job, "bytes", w.steps(Engine::NemotronStreaming, "auto"), w.save(), w.report(), "job1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->language);
  EXPECT_FALSE(job.detected_language);
  EXPECT_FALSE(r->speakers);
  EXPECT_TRUE(job.diarization.empty());
  // Without speakers, the result's segments carry no words.
  for (const auto& s : r->segments) EXPECT_TRUE(s.words.empty());
}

TEST(SttPipelineRun, TheStallBudgetEndsTheRunBetweenChunks) {
  // 150 s under Canary: five 30 s chunks and a budget of 900 s; 930.4 s have
  // passed when the third chunk comes up.
  World w;
  w.seconds = 150.0f;
  w.every = 30.0f;
  using namespace std::chrono_literals;
  // The clock yields readings of 0, 10 and 20 s, then 930.4 s, which repeats from then on; the
  // reported elapsed time is truncated to 930.
  w.clock = {0s, 10s, 20s, std::chrono::duration_cast<Clock::duration>(930400ms)};
  Job job = pending_job();
  auto r = pl::run_job(job, "bytes", w.steps(Engine::Canary, "fr"), w.save(), w.report(), "job1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transcription stalled: still on chunk 3/5 after 930s (budget 900s)");
  EXPECT_EQ(w.recognised, (std::vector<std::size_t>{0, 1}));
  ASSERT_FALSE(w.saves.empty());
  const Job& last = w.saves.back();
  // The stall leaves the job Running, with the two finished chunks saved as done and the third not
  // done.
  EXPECT_EQ(last.status, JobStatus::Running);
  EXPECT_TRUE(last.chunks[0].done);
  EXPECT_TRUE(last.chunks[1].done);
  EXPECT_FALSE(last.chunks[2].done);
}

TEST(SttPipelineRun, ARecognitionErrorIsReturnedWithEarlierChunksSaved) {
  World w;
  // The recognizer fails on the second chunk, after the first has been recognised and saved.
  w.fail_on = 1;
  Job job = pending_job();
  auto r = pl::run_job(job, "bytes", w.steps(), w.save(), w.report(), "job1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recognizer broke on chunk 1");
  EXPECT_EQ(job.status, JobStatus::Running);
  EXPECT_TRUE(job.chunks[0].done);
  EXPECT_FALSE(job.chunks[1].done);
  EXPECT_TRUE(w.saves.back().chunks[0].done);
}

TEST(SttPipelineRun, AudioThatIsNoAudioLeavesTheJobUntouched) {
  World w;
  pl::Steps steps = w.steps();
  // This test uses the real FFmpeg decoder in place of the scripted one.
  steps.decode = [](std::span<const std::uint8_t> bytes, const std::optional<std::string>& ext) {
    return deza_vezi_stt::audio::decode_to_mono_16k(bytes, ext);
  };
  Job job = pending_job();
  const Job before = job;
  // Plain text cannot be decoded, so the run fails before any save or notice.
  auto r = pl::run_job(job, "this is not audio at all, only text", steps, w.save(), w.report(), "job1");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(w.saves.empty());
  EXPECT_TRUE(w.notices.empty());
  // Comparing the two encodings checks that no field of the job was changed.
  EXPECT_EQ(deza_vezi_stt::job::encode(job), deza_vezi_stt::job::encode(before));
}

}  // namespace pipeline_run_test
