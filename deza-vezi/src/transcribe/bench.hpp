// `transcribe bench DIR`: measures the installed speech models against a
// folder of recordings whose transcripts are known. Every recording goes
// through the node's own job pipeline with an in-memory job (nothing is
// written), then its transcript is scored against the reference text by word
// and character error rate, and the processing time is set against the
// audio's duration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/paths.hpp"
#include "result.hpp"

namespace deza_vezi_stt::pipeline {
struct Steps;
}
namespace deza_vezi_stt::job {
struct JobParams;
}

namespace deza_vezi::bench {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// One recording and its reference transcript, named by their common stem.
struct Pair {
  std::string name;
  std::filesystem::path audio;
  std::filesystem::path text;
  bool operator==(const Pair&) const = default;
};

// One model's totals over the recordings it completed.
struct Report {
  std::string model;
  std::uint32_t n = 0;
  float wer_sum = 0.0f;
  float cer_sum = 0.0f;
  float audio_s = 0.0f;
  float processing_s = 0.0f;
};

// The audio extensions a recording may have (exact, lower case).
inline constexpr std::string_view kAudioExtensions[] = {"wav", "mp3", "m4a", "ogg", "aac", "flac", "opus"};

// The pairs among a folder's entries, given in listing order: each "<stem>.txt"
// with the first entry of the same stem and an audio extension; sorted by
// name. Entries whose stem is not valid UTF-8 are passed over.
std::vector<Pair> discover_pairs(const std::vector<std::filesystem::path>& entries);

// `--models`: split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> parse_models(std::string_view text);

// The transcription models of the speech catalog whose recognizer family is
// known and whose files are all present, in catalog order.
std::vector<std::string> downloaded_models(const reda_vovu_zira::host::Paths& paths);

// Ids as a list: ["a", "b"].
std::string list_form(const std::vector<std::string>& ids);

// Processing seconds over audio seconds; 0 for no audio.
float real_time_factor(float processing_s, float audio_s);

// The line of one completed recording, without its newline.
std::string recording_line(std::string_view model, std::string_view name, float wer, float cer, float rtf);

// The summary: an empty line, the header, a rule and one row per report,
// each line ending in a newline.
std::string table_text(const std::vector<Report>& reports);
void print_table(const std::vector<Report>& reports);

// What one recording gave.
struct Measured {
  float wer = 0.0f;
  float cer = 0.0f;
  float audio_s = 0.0f;       // the job's duration as the pipeline set it
  float processing_s = 0.0f;  // the pipeline's run, reading and scoring excluded
};

// Runs one recording through the pipeline as an in-memory job named `name`
// (no save, no progress) and scores its text against `reference`. The error
// is the pipeline's, or the scoring's.
Result<Measured> measure(std::string_view audio, std::string_view reference, const std::string& name,
                         const deza_vezi_stt::job::JobParams& params, const deza_vezi_stt::pipeline::Steps& steps);

struct Options {
  std::string dir;
  std::optional<std::string> models;           // comma-separated ids; none: every downloaded one
  std::string provider = "cpu";
  std::optional<std::string> diarizer;         // "auto", "nemotron" or "pyannote"; none: no diarization
  std::optional<std::int32_t> threads;         // none: the runtime's policy
  std::optional<std::string> language;         // pinned on every recognizer and job
};

// The command. Failures before the banner end it with their text; after the
// banner, skips and per-recording failures are reported on the error stream
// and the table is printed.
Status run(const Options& options);

}  // namespace deza_vezi::bench
