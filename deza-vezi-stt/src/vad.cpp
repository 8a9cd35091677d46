/*
 * Plans where to cut a long 16 kHz signal so that no piece is longer than a cap in seconds. A
 * signal that already fits comes back whole. Otherwise chunk_audio resets the detector and feeds
 * it fixed windows, draining finished speech segments after each window and again after a flush.
 * pause_midpoints turns gaps of at least 0.3 s into candidate cut times, greedy_cuts picks cuts
 * from them, and spans_from_cuts copies out the samples between cuts. Detector owns the toolkit
 * handle and destroys it through the toolkit's function table.
 */
#include "vad.hpp"

#include "toolkit/library.hpp"

#include <algorithm>

namespace deza_vezi_stt::vad {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {
// Samples fed to the detector per call, and also the model's window size in vad_config.
constexpr std::int32_t kWindow = 512;
constexpr float kRate = 16000.0f;
constexpr float kMinPause = 0.3f;
// Seconds of audio the toolkit detector is created to buffer.
constexpr float kBufferSeconds = 60.0f;
}  // namespace

// The handle held now is destroyed before taking the other's. The other is left with a null
// handle, so its destructor destroys nothing; its api_ pointer is copied, not cleared.
Detector& Detector::operator=(Detector&& o) noexcept {
  if (this != &o) {
    if (handle_) api_->destroy_voice_activity_detector(handle_);
    api_ = o.api_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

// A moved-from detector holds a null handle and releases nothing.
Detector::~Detector() {
  if (handle_) api_->destroy_voice_activity_detector(handle_);
}

toolkit::VadModelConfig vad_config(const char* model_path) {
  // Value-initialised, so every field not set below is zero.
  toolkit::VadModelConfig c{};
  c.silero_vad.model = model_path;
  c.silero_vad.threshold = 0.5f;
  c.silero_vad.min_silence_duration = 0.1f;
  c.silero_vad.min_speech_duration = 0.25f;
  c.silero_vad.window_size = kWindow;
  c.silero_vad.max_speech_duration = 30.0f;
  c.sample_rate = 16000;
  c.num_threads = 1;
  c.provider = nullptr;  // the toolkit's default
  c.debug = toolkit::toolkit_debug() ? 1 : 0;
  // The TEN model stays unset: every field zero.
  return c;
}

Result<Detector> build_vad(const std::string& model_path) {
  auto table = toolkit::api();
  if (!table) return fail("create Silero VAD from {}: {}", model_path, table.error());
  const toolkit::Api* api = *table;
  // Trailing room past our record, zeroed, for a toolkit that reads fields we
  // do not declare.
  struct {
    toolkit::VadModelConfig config;
    char room[256];
  } padded{};
  // Only the declared record is overwritten; the trailing bytes stay zero.
  padded.config = vad_config(model_path.c_str());
  toolkit::VoiceActivityDetector* h = api->create_voice_activity_detector(&padded.config, kBufferSeconds);
  if (!h) return fail("create Silero VAD from {}", model_path);
  // The Detector now owns the handle and destroys it when it goes away.
  return Detector(api, h);
}

// Negative starts or counts are clamped to 0, and ends to n_samples; a segment left empty is
// dropped. For example, start 15900, count 400 and n_samples 16000 give [15900, 16000). The front
// is popped even when it came back null, so the loop always advances.
void drain(Detector& detector, std::vector<Segment>& out, std::uint64_t n_samples) {
  const toolkit::Api& api = detector.api();
  while (!api.voice_activity_detector_empty(detector.handle())) {
    const toolkit::SpeechSegment* seg = api.voice_activity_detector_front(detector.handle());
    if (seg) {
      const std::uint64_t start = seg->start < 0 ? 0 : static_cast<std::uint64_t>(seg->start);
      const std::uint64_t count = seg->n < 0 ? 0 : static_cast<std::uint64_t>(seg->n);
      const std::uint64_t end = std::min(start + count, n_samples);
      if (start < end) out.emplace_back(start, end);
      // Released only after its bounds have been copied into out.
      api.destroy_speech_segment(seg);
    }
    api.voice_activity_detector_pop(detector.handle());
  }
}

// Example: segments [0, 16000) and [24000, 32000) end at 1.0 s and start at 1.5 s. That 0.5 s gap
// yields the midpoint 1.25; a 0.2 s gap yields nothing.
std::vector<float> pause_midpoints(const std::vector<Segment>& segments) {
  std::vector<float> out;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const float end_prev = static_cast<float>(segments[i - 1].second) / kRate;
    const float start_next = static_cast<float>(segments[i].first) / kRate;
    if (start_next - end_prev >= kMinPause) out.push_back((end_prev + start_next) * 0.5f);
  }
  return out;
}

// Each cut is the last candidate in (prev, prev + cap_s], or prev + cap_s itself when there is
// none. The break assumes the candidates are in ascending order. Example: d 70, cap 30 and
// candidates {12, 28, 41, 55} give 28, then 55; then 55 + 30 ≥ 70 stops, so the cuts are {28, 55}.
// The do-while always pushes at least one cut.
std::vector<float> greedy_cuts(const std::vector<float>& candidates, float d, float cap_s) {
  std::vector<float> cuts;
  float prev = 0.0f;
  do {
    const float limit = prev + cap_s;
    float cut = limit;
    for (float c : candidates) {
      if (c <= prev) continue;
      if (c > limit) break;
      cut = c;
    }
    cuts.push_back(cut);
    prev = cut;
  } while (prev + cap_s < d);
  return cuts;
}

namespace {
// Truncates to a sample index and clamps it to n. NaN or non-positive times give 0; for example,
// 1.25 s gives 20000.
std::uint64_t index_of(float seconds, std::uint64_t n) {
  const float x = seconds * kRate;
  if (!(x > 0.0f)) return 0;
  const auto i = static_cast<std::uint64_t>(x);
  return std::min(i, n);
}
}  // namespace

// The bounds are 0, every cut and then d, which gives cuts.size() + 1 spans. Times are recomputed
// from the clamped sample indices, so each span starts where the previous one ended. A pair with
// first ≥ last still yields a span, with no samples.
std::vector<Span> spans_from_cuts(std::span<const float> signal, const std::vector<float>& cuts, float d) {
  const std::uint64_t n = signal.size();
  std::vector<float> bounds;
  bounds.reserve(cuts.size() + 2);
  bounds.push_back(0.0f);
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(d);
  std::vector<Span> plan;
  plan.reserve(bounds.size() - 1);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::uint64_t first = std::min(index_of(bounds[i], n), n);
    const std::uint64_t last = index_of(bounds[i + 1], n);
    Span s;
    if (first < last) s.samples.assign(signal.begin() + static_cast<std::ptrdiff_t>(first),
                                       signal.begin() + static_cast<std::ptrdiff_t>(last));
    s.start = static_cast<float>(first) / kRate;
    s.end = static_cast<float>(last) / kRate;
    plan.push_back(std::move(s));
  }
  return plan;
}

std::vector<Span> chunk_audio(Detector& detector, std::span<const float> signal, float cap_s) {
  const std::uint64_t n = signal.size();
  const float d = static_cast<float>(n) / kRate;
  // Short enough: the detector is not used at all.
  if (d <= cap_s) {
    Span whole;
    whole.samples.assign(signal.begin(), signal.end());
    whole.start = 0.0f;
    whole.end = d;
    std::vector<Span> plan;
    plan.push_back(std::move(whole));
    return plan;
  }
  const toolkit::Api& api = detector.api();
  // Clears what a previous call left in the detector, so no earlier segments reach this plan.
  api.voice_activity_detector_reset(detector.handle());
  std::vector<Segment> segments;
  // Only whole windows are fed. For example, with n = 1000 only samples 0 to 511 reach the
  // detector, though the last span still runs to d.
  for (std::uint64_t at = 0; at + kWindow <= n; at += kWindow) {
    api.voice_activity_detector_accept_waveform(detector.handle(), signal.data() + at, kWindow);
    drain(detector, segments, n);
  }
  // Ends any segment still open so the final drain can collect it.
  api.voice_activity_detector_flush(detector.handle());
  drain(detector, segments, n);
  return spans_from_cuts(signal, greedy_cuts(pause_midpoints(segments), d, cap_s), d);
}

}  // namespace deza_vezi_stt::vad
