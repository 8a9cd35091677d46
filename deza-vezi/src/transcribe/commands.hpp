// The `transcribe submit|status|jobs` commands: they queue audio files in
// the profile's job store and read job states and results back. They never
// transcribe anything themselves; a running node serves the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace deza_vezi_stt::job {
struct Job;
}

namespace deza_vezi::transcribe {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

struct Limits {
  // How often `submit --wait` looks at the job again.
  std::chrono::milliseconds poll{700};
};

// Fills a buffer from a random source; the error is the source's reason.
using RandomFill = Status (*)(unsigned char* buf, std::size_t len);

// "job_" and 24 lower-case hexadecimal digits from the random source.
Result<std::string> new_job_id(RandomFill fill = nullptr);

// The name a submitted file is stored under: its final path component
// (invalid UTF-8 replaced), "audio" when it has none.
std::string audio_name(const std::string& path);

Status submit(const std::string& file, bool wait, bool json, bool diarize, std::optional<std::int32_t> speakers,
              const Limits& limits = {});
Status status(const std::string& job_id, bool json);
Status jobs();
// Prints a completed job's result: its text, or with `json` the whole record.
Status print_result(const deza_vezi_stt::job::Job& job, bool json);

}  // namespace deza_vezi::transcribe
