#include "pipeline.hpp"

#include <cmath>

namespace deza_vezi_stt::pipeline {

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

result::VerboseJson result_for(const job::Job& job) {
  return result::compose_verbose_json(finalize_segments(job.chunks), job.diarization, job.transcript_text,
                                      job.detected_language, job.audio_duration_s);
}

bool plan_matches(const std::vector<job::Chunk>& chunks, const std::vector<PlanBounds>& plan) {
  if (chunks.empty() || chunks.size() != plan.size()) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!(std::fabs(chunks[i].start_s - plan[i].start) < 0.001f)) return false;
    if (!(std::fabs(chunks[i].end_s - plan[i].end) < 0.001f)) return false;
  }
  return true;
}

std::optional<std::string> reported_language(const std::optional<std::string>& requested, std::string_view setting) {
  if (requested) return requested;
  if (setting == "auto") return std::nullopt;
  return std::string(setting);
}

}  // namespace deza_vezi_stt::pipeline
