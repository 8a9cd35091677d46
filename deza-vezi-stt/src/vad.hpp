// Voice-activity chunking: where to cut a long 16 kHz recording so that no
// chunk exceeds the recognizer's cap, cutting in the middle of pauses the
// toolkit's Silero detector finds and hard at the cap where there is none.
#pragma once

#include "result.hpp"
#include "span.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace deza_vezi_stt::toolkit {
struct Api;
struct VoiceActivityDetector;
struct VadModelConfig;
}  // namespace deza_vezi_stt::toolkit

namespace deza_vezi_stt::vad {

// An owned toolkit detector, released when its owner goes away.
class Detector {
 public:
  Detector(const toolkit::Api* api, toolkit::VoiceActivityDetector* handle) : api_(api), handle_(handle) {}
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  Detector(Detector&& o) noexcept : api_(o.api_), handle_(std::exchange(o.handle_, nullptr)) {}
  Detector& operator=(Detector&& o) noexcept;
  ~Detector();

  const toolkit::Api& api() const { return *api_; }
  toolkit::VoiceActivityDetector* handle() const { return handle_; }

 private:
  const toolkit::Api* api_;
  toolkit::VoiceActivityDetector* handle_;
};

// A speech stretch: sample indices, end exclusive.
using Segment = std::pair<std::uint64_t, std::uint64_t>;

// The detector's configuration for the Silero model at `model_path`.
toolkit::VadModelConfig vad_config(const char* model_path);

// Creates the detector; "create Silero VAD from {path}" when the toolkit refuses.
reda_vovu_zira::Result<Detector> build_vad(const std::string& model_path);

// The chunk plan of `signal` for a cap of `cap_s` seconds: contiguous spans
// from 0 to the end of the signal, never empty.
std::vector<Span> chunk_audio(Detector& detector, std::span<const float> signal, float cap_s);

// Moves every finished segment out of the detector into `out`.
void drain(Detector& detector, std::vector<Segment>& out, std::uint64_t n_samples);

// The planning steps after detection, for a signal of `n` samples: the pause
// midpoints of at least 0.3 s between consecutive segments ...
std::vector<float> pause_midpoints(const std::vector<Segment>& segments);
// ... the greedy cuts for duration `d` and cap `cap_s` ...
std::vector<float> greedy_cuts(const std::vector<float>& candidates, float d, float cap_s);
// ... and the spans between 0, the cuts and `d`.
std::vector<Span> spans_from_cuts(std::span<const float> signal, const std::vector<float>& cuts, float d);

}  // namespace deza_vezi_stt::vad
