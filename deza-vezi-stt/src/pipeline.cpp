/*
 * Runs one transcription job: decode the audio, split it into chunks under an engine-dependent
 * cap, recognise chunk by chunk with a save after each, then optionally diarize and compose the
 * verbose result. The work goes through a `Steps` bundle of callbacks, which `steps_of` builds
 * from the recognizer, detector and diarizer; `run_job` also accepts a `Steps` directly. Progress
 * lives in `job.chunks`. A rerun keeps stored chunks only when their bounds match the new plan to
 * within 0.001, and skips those already done. The helpers rebuild numbered segments and joined
 * text from the chunks for partial and final results.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "audio.hpp"
#include "diarize/diarizer.hpp"
#include "engine.hpp"
#include "log.hpp"
#include "utf8.hpp"
#include "vad.hpp"

namespace deza_vezi_stt::pipeline {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::stt_model::catalog::SttEngine;

namespace {

auto pipeline_log() { return reda_vovu_zira::log::get("deza_vezi_stt::pipeline"); }

// Keeps only the bounds, so `plan_matches` can compare a plan with stored chunks.
std::vector<PlanBounds> bounds_of(const std::vector<Span>& plan) {
  std::vector<PlanBounds> out;
  out.reserve(plan.size());
  for (const Span& s : plan) out.push_back({s.start, s.end});
  return out;
}

// Counts distinct labels: turns labelled A, B, A give 2.
std::size_t distinct_speakers(const std::vector<diarize::Turn>& turns) {
  std::set<std::string> labels;
  for (const auto& t : turns) labels.insert(t.label);
  return labels.size();
}

}  // namespace

float chunk_cap_for(SttEngine engine) {
  // The cap handed to the plan step: 30 for Canary and Cohere, 300 for every other engine.
  return engine == SttEngine::Canary || engine == SttEngine::Cohere ? 30.0f : 300.0f;
}

// Six times the audio's length, but never under 120: 10 s of audio gives 120, 60 s gives 360.
float stall_budget(float duration) { return std::max(6.0f * duration, 120.0f); }

// The text after the last dot of the last path part: "a/b.c/x.mp3" gives "mp3", while "a.b/x" and
// ".wav" give none. Invalid UTF-8 also gives none.
std::optional<std::string> extension_hint(std::string_view audio_file) {
  const auto slash = audio_file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? audio_file : audio_file.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!reda_vovu_zira::utf8::valid(ext)) return std::nullopt;
  return std::string(ext);
}

// The lambdas hold the detector and recognizer by reference and the diarizer by pointer, so all
// three must outlive the returned Steps. Without a diarizer, `diarize` stays empty, and `run_job`
// logs that the models are not downloaded.
Steps steps_of(const engine::Transcriber& recognizer, vad::Detector& detector, const diarize::Diarizer* diarizer) {
  Steps s;
  s.engine = recognizer.engine();
  s.language = recognizer.language();
  s.decode = [](std::span<const std::uint8_t> bytes, const std::optional<std::string>& ext) {
    return audio::decode_to_mono_16k(bytes, ext);
  };
  s.plan = [&detector](std::span<const float> signal, float cap) { return vad::chunk_audio(detector, signal, cap); };
  s.recognize = [&recognizer](std::span<const float> samples) { return recognizer.transcribe(samples); };
  if (diarizer) {
    s.diarizer_engine = [diarizer](std::optional<std::int32_t> n) { return diarizer->engine_for(n); };
    s.diarize = [diarizer](std::span<const float> samples, std::optional<std::int32_t> n) {
      return diarizer->diarize(samples, n);
    };
  }
  return s;
}

Result<result::VerboseJson> run_job(job::Job& job, std::string_view audio, const engine::Transcriber& recognizer,
                                    vad::Detector& detector, const diarize::Diarizer* diarizer, const Save& save,
                                    const Report& report, std::string_view job_id) {
  return run_job(job, audio, steps_of(recognizer, detector, diarizer), save, report, job_id);
}

Result<result::VerboseJson> run_job(job::Job& job, std::string_view audio, const Steps& steps, const Save& save,
                                    const Report& report, std::string_view job_id) {
  // 1, 2. Decode; a failure leaves the job untouched.
  const auto hint = extension_hint(job.audio_file);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size());
  auto decoded = steps.decode(bytes, hint);
  if (!decoded.ok()) return std::move(decoded).take_error();
  // Duration at 16000 samples a second, matching the 16 kHz decode: 480000 samples give 30 s.
  const std::vector<float> signal = std::move(decoded).value();

  // 3. Duration, budget, the run's start.
  const float duration = static_cast<float>(signal.size()) / 16000.0f;
  job.audio_duration_s = duration;
  const float budget = stall_budget(duration);
  const auto started = steps.now();

  // 4, 5. The plan, and the stored chunks kept when they still match it.
  std::vector<Span> plan = steps.plan(signal, chunk_cap_for(steps.engine));
  // `plan_matches` is false for an empty list, so a fresh job always gets its chunks built. The
  // log fires only when stored chunks are thrown away.
  if (!plan_matches(job.chunks, bounds_of(plan))) {
    if (!job.chunks.empty())
      pipeline_log()->info(
          "transcribe: {}'s chunk plan ({} chunks) no longer matches the split ({} chunks) — re-planning, done "
          "chunks discarded",
          job_id, job.chunks.size(), plan.size());
    job.chunks.clear();
    job.chunks.reserve(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      job::Chunk c;
      c.index = i;
      c.start_s = plan[i].start;
      c.end_s = plan[i].end;
      job.chunks.push_back(std::move(c));
    }
  }

  // 6. Running.
  job.status = job::JobStatus::Running;
  job.touch();
  // Saved as Running before any chunk is recognised.
  save(job);
  report(Notice{Notice::Kind::Start, job_id, 0, 0.0f, 0.0f});

  // 7. Chunk by chunk, a checkpoint after each.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Chunks done in an earlier run are skipped. Stored chunks line up with `plan` by index,
    // because either the bounds matched or the chunks were just rebuilt.
    if (job.chunks[i].done) continue;
    // Time since this run's start, in seconds. It is checked only before a chunk starts, so a
    // chunk already under way is never cut off.
    const auto spent = steps.now() - started;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(spent);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(spent - whole);
    const float elapsed = static_cast<float>(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9);
    if (elapsed > budget)
      return fail("transcription stalled: still on chunk {}/{} after {:.0f}s (budget {:.0f}s)", i + 1, plan.size(),
                  elapsed, budget);
    auto recognized = steps.recognize(plan[i].samples);
    if (!recognized.ok()) return std::move(recognized).take_error();
    job.chunks[i].segments = result::segments_for_span(recognized.value(), plan[i].start, plan[i].end);
    // Marked done and saved right away, so a later rerun with the same plan keeps this chunk.
    job.chunks[i].done = true;
    job.touch();
    save(job);
    report(Notice{Notice::Kind::Chunk, job_id, i, plan[i].start, plan[i].end});
  }

  // 8, 9. Language and text.
  job.detected_language = reported_language(job.params.language, steps.language);
  std::vector<result::Segment> segments = finalize_segments(job.chunks);
  std::string text = join_text(segments);
  job.transcript_text = text;

  // 10. Speaker turns over the whole signal.
  std::vector<diarize::Turn> turns;
  // A diarization failure only logs; the job still completes without turns.
  if (job.params.diarize) {
    if (steps.diarize) {
      pipeline_log()->info("transcribe: diarizing with {}", steps.diarizer_engine(job.params.num_speakers));
      auto found = steps.diarize(signal, job.params.num_speakers);
      if (found.ok()) {
        turns = std::move(found).value();
      } else {
        // The transcript stands without speaker labels.
        pipeline_log()->warn("transcribe: diarization failed ({}) — the result has no speakers", found.error());
      }
    } else {
      pipeline_log()->warn(
          "transcribe: diarization requested but models not downloaded — `deza-vezi model download "
          "nemotron-diarization`");
    }
  }
  // Assigned even when empty, clearing turns left from an earlier run.
  job.diarization = turns;
  if (!turns.empty())
    pipeline_log()->info("transcribe: diarized {} turns, {} speaker(s)", turns.size(), distinct_speakers(turns));

  // 11. Completed.
  job.status = job::JobStatus::Completed;
  job.touch();
  save(job);

  // 12. The result.
  return result::compose_verbose_json(std::move(segments), job.diarization, std::move(text), job.detected_language,
                                      job.audio_duration_s);
}

// Concatenates segments in chunk order and numbers them from 0: chunks with 2 and 3 segments give
// ids 0 to 4. The first pass only sizes the vector.
std::vector<result::Segment> finalize_segments(const std::vector<job::Chunk>& chunks) {
  std::size_t n = 0;
  for (const job::Chunk& c : chunks) n += c.segments.size();
  std::vector<result::Segment> out;
  out.reserve(n);
  for (const job::Chunk& c : chunks)
    for (const result::Segment& s : c.segments) {
      out.push_back(s);
      out.back().id = out.size() - 1;
    }
  return out;
}

// Joins texts with one space. The reservation counts every text plus one byte per segment, which
// covers the separators.
std::string join_text(const std::vector<result::Segment>& segments) {
  std::size_t n = segments.size();
  for (const result::Segment& s : segments) n += s.text.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ' ';
    out += segments[i].text;
  }
  return out;
}

std::string partial_transcript(const job::Job& job) { return join_text(finalize_segments(job.chunks)); }

// Uses the stored `transcript_text`; the segments are rebuilt from the chunks.
result::VerboseJson result_for(const job::Job& job) {
  return result::compose_verbose_json(finalize_segments(job.chunks), job.diarization, job.transcript_text,
                                      job.detected_language, job.audio_duration_s);
}

bool plan_matches(const std::vector<job::Chunk>& chunks, const std::vector<PlanBounds>& plan) {
  if (chunks.empty() || chunks.size() != plan.size()) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Written as `!(x < 0.001f)`, so a NaN difference also fails the match.
    if (!(std::fabs(chunks[i].start_s - plan[i].start) < 0.001f)) return false;
    if (!(std::fabs(chunks[i].end_s - plan[i].end) < 0.001f)) return false;
  }
  return true;
}

// An explicit request wins, the setting "auto" gives none, and any other setting is reported as it
// stands.
std::optional<std::string> reported_language(const std::optional<std::string>& requested, std::string_view setting) {
  if (requested) return requested;
  if (setting == "auto") return std::nullopt;
  return std::string(setting);
}

}  // namespace deza_vezi_stt::pipeline
