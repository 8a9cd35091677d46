// The transcription job pipeline: carries one stored job from its audio to
// its result (decoding, the chunk plan, recognition chunk by chunk with a
// checkpoint after each, speaker turns, the result record), and the read
// operations that progress reports and the commands use on a job's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recognized.hpp"
#include "job.hpp"
#include "result.hpp"
#include "result/record.hpp"
#include "span.hpp"
#include "stt_model/catalog/model_files.hpp"

namespace deza_vezi_stt::engine {
class Transcriber;
}
namespace deza_vezi_stt::vad {
class Detector;
}
namespace deza_vezi_stt::diarize {
class Diarizer;
}

namespace deza_vezi_stt::pipeline {

// Bounds of one piece of a fresh chunk plan, in seconds.
struct PlanBounds {
  float start = 0.0f;
  float end = 0.0f;
};

// Every chunk's segments, chunk after chunk, ids renumbered from 0.
std::vector<result::Segment> finalize_segments(const std::vector<job::Chunk>& chunks);
// The segments' texts joined with one blank.
std::string join_text(const std::vector<result::Segment>& segments);
// The text recognised so far.
std::string partial_transcript(const job::Job& job);
// The job's result rebuilt from its record.
result::VerboseJson result_for(const job::Job& job);
// Whether the stored chunks have the fresh plan's bounds (within 1 ms each);
// never for an empty plan.
bool plan_matches(const std::vector<job::Chunk>& chunks, const std::vector<PlanBounds>& plan);
// The language a finished job reports.
std::optional<std::string> reported_language(const std::optional<std::string>& requested, std::string_view setting);

// A progress notice of one run: the start (once the job is marked running
// and saved), then one per chunk recognised in this run, after its
// checkpoint was saved.
struct Notice {
  enum class Kind { Start, Chunk };
  Kind kind = Kind::Start;
  std::string_view job_id;
  std::uint64_t index = 0;  // chunk notices: the chunk's index from 0
  float start = 0.0f;       // ... and its bounds in seconds
  float end = 0.0f;
};

// Called with the job after each change (the worker writes it; a failure is
// the caller's to ignore).
using Save = std::function<void(const job::Job&)>;
// Called with each notice; must not block.
using Report = std::function<void(const Notice&)>;

// The engine's longest chunk: 30 s for Canary and Cohere, else 300 s.
float chunk_cap_for(reda_vovu_zira::stt_model::catalog::SttEngine engine);
// The stall budget of a run over `duration` seconds: max(6 x duration, 120).
float stall_budget(float duration);
// The extension hint of an audio file name: the text after its last dot;
// none without a dot, for a name whose only dot leads, or for invalid UTF-8.
std::optional<std::string> extension_hint(std::string_view audio_file);

// What a run needs of the loaded recognizer, detector and diarizer, and of
// the clock. `steps_of` gives the real ones; tests hand in their own.
struct Steps {
  reda_vovu_zira::stt_model::catalog::SttEngine engine = reda_vovu_zira::stt_model::catalog::SttEngine::ParakeetTransducer;
  std::string language;  // the recognizer's language setting
  std::function<reda_vovu_zira::Result<std::vector<float>>(std::span<const std::uint8_t>,
                                                           const std::optional<std::string>&)>
      decode;
  std::function<std::vector<Span>(std::span<const float> signal, float cap_s)> plan;
  std::function<reda_vovu_zira::Result<Recognized>(std::span<const float> samples)> recognize;
  // Empty when no diarizer is loaded.
  std::function<const char*(std::optional<std::int32_t> speakers)> diarizer_engine;
  std::function<reda_vovu_zira::Result<std::vector<diarize::Turn>>(std::span<const float>,
                                                                   std::optional<std::int32_t> speakers)>
      diarize;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The steps of a loaded recognizer, a detector (held by the run alone) and
// an optional diarizer; all three must outlive the steps.
Steps steps_of(const engine::Transcriber& recognizer, vad::Detector& detector, const diarize::Diarizer* diarizer);

// Runs one job: changes `job` in place and returns its result or the first
// error. On either outcome the record holds everything done so far; marking
// a failed job is the caller's work. Blocking.
reda_vovu_zira::Result<result::VerboseJson> run_job(job::Job& job, std::string_view audio,
                                                    const engine::Transcriber& recognizer, vad::Detector& detector,
                                                    const diarize::Diarizer* diarizer, const Save& save,
                                                    const Report& report, std::string_view job_id);
reda_vovu_zira::Result<result::VerboseJson> run_job(job::Job& job, std::string_view audio, const Steps& steps,
                                                    const Save& save, const Report& report, std::string_view job_id);

}  // namespace deza_vezi_stt::pipeline
