// The transcription job record kept as `job.json` in its own directory of
// the job store: what was asked, how far the work got (the chunk plan with
// one checkpoint per chunk) and, at the end, the transcript or the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarize/turn.hpp"
#include "result.hpp"
#include "result/record.hpp"

namespace deza_vezi_stt::job {

enum class JobStatus { Pending, Running, Completed, Failed };

// "pending", "running", "completed", "failed".
std::string_view status_name(JobStatus s);

struct JobParams {
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::int32_t> num_speakers;
};

// One piece of the chunk plan and its checkpoint.
struct Chunk {
  std::uint64_t index = 0;
  float start_s = 0.0f;
  float end_s = 0.0f;
  bool done = false;
  std::vector<result::Segment> segments;
};

struct Job {
  std::string id;
  JobStatus status = JobStatus::Pending;
  JobParams params;
  std::string audio_file;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> detected_language;
  std::optional<float> audio_duration_s;
  std::optional<std::string> transcript_text;
  std::vector<Chunk> chunks;
  std::vector<diarize::Turn> diarization;
  std::optional<std::string> error;
  std::optional<std::string> ws_request_id;

  // A pending job created now, with nothing done yet.
  static Job create(std::string id, std::string audio_file, JobParams params);
  // Sets `updated_at` to now.
  void touch();
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// The text of a job's finished chunks as an earlier encoding made it. A run
// rewrites the whole record after every chunk, and all chunks but the newest
// are then as they were: kept between the writes of one run, this turns
// their encoding into a copy. A chunk is reused only when every field it
// was encoded from is exactly the same (floats bit for bit); any other is
// encoded afresh and replaces what was kept at its position.
class ChunkTexts {
 public:
  // The kept text of `chunk`, the `pos`-th chunk of the job, when it was
  // encoded from the same fields; valid until the next `keep`.
  std::optional<std::string_view> find(std::size_t pos, const Chunk& chunk) const;
  // Keeps `text` as the encoding of `chunk` at `pos`; returns the kept copy.
  std::string_view keep(std::size_t pos, const Chunk& chunk, std::string_view text);
  // Makes room for positions below `n`: keeping one of them then leaves the
  // texts kept at the others where they are.
  void reserve(std::size_t n);
  // Storage for the text between the kept chunks, reused from one write of
  // the run to the next instead of being allocated (and faulted in) anew.
  std::string& scratch() { return scratch_; }

 private:
  struct Kept {
    std::string fields;  // every field the text was encoded from, laid end to end
    std::string text;
  };
  std::vector<Kept> kept_;  // by position; empty text: nothing kept
  std::string scratch_;
};

// The `job.json` text: two-space pretty form, every key in its order, no
// final newline.
std::string encode(const Job& job);
// Appends the same text to `out`. With `drain`, the text is handed over in
// pieces of about `piece` bytes as it grows (after each chunk): `drain` gets
// what `out` holds so far, which is then dropped from `out`. With `texts`,
// finished chunks come from (and go into) it.
using Drain = void (*)(void* ctx, std::string_view text);
void encode_into(std::string& out, const Job& job, Drain drain = nullptr, void* ctx = nullptr,
                 std::size_t piece = 1 << 18, ChunkTexts* texts = nullptr);

// The same text as pieces in order, for one gathered write: the views point
// into `out` (replaced by the keys, the short values, the chunks not done)
// and into
// `texts` (every finished chunk: kept from an earlier encoding, or encoded
// now and kept). The finished chunks are thus held once, in `texts`, however
// often the record is written. The views are valid until `out` or `texts`
// next changes.
std::vector<std::string_view> encode_gathered(std::string& out, const Job& job, ChunkTexts& texts);

// Reads a `job.json` text; the error names the fault and where it is.
reda_vovu_zira::Result<Job> decode(std::string_view text);

}  // namespace deza_vezi_stt::job
