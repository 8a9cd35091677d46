// The transcription job pipeline: carries one stored job from its audio to
// its result. These are the read operations that progress reports and the
// commands use on a job's stored record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"
#include "result/record.hpp"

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

}  // namespace deza_vezi_stt::pipeline
