/*
 * Runs offline speaker diarization through the toolkit's API. load fills one configuration and
 * creates a diarizer handle from it. Each diarize call applies a per-request copy of that
 * configuration, processes the samples and turns the returned segments, sorted by start time, into
 * turns. Impl owns the model path strings the configuration points into and destroys the handle
 * when the last Pyannote sharing it goes.
 */
#include "diarize/pyannote.hpp"

#include <limits>
#include <string>

#include "toolkit/api.hpp"
#include "toolkit/library.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::diarize::pyannote {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

// Held through a shared pointer and not copyable, so copies of Pyannote share one handle and its
// destructor runs once.
struct Pyannote::Impl {
  const toolkit::Api* api = nullptr;
  std::string segmentation;
  std::string embedding;
  toolkit::OfflineSpeakerDiarizationConfig config{};
  const toolkit::OfflineSpeakerDiarization* handle = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (handle) api->destroy_offline_speaker_diarization(handle);
  }
};

Result<Pyannote> Pyannote::load(const std::filesystem::path& segmentation, const std::filesystem::path& embedding,
                                std::int32_t threads) {
  DV_TRY_ASSIGN(const toolkit::Api* api, toolkit::api());
  auto impl = std::make_shared<Impl>();
  impl->api = api;
  // The configuration keeps only c_str pointers, so the strings are stored in Impl, whose members
  // outlive the handle destroyed in its destructor.
  impl->segmentation = reda_vovu_zira::utf8::lossy(segmentation.string());
  impl->embedding = reda_vovu_zira::utf8::lossy(embedding.string());
  auto& c = impl->config;
  c.segmentation.pyannote.model = impl->segmentation.c_str();
  c.segmentation.pyannote.window_shift_ratio = 0.1f;
  c.segmentation.num_threads = threads;
  c.segmentation.debug = toolkit::toolkit_debug() ? 1 : 0;
  c.segmentation.provider = "cpu";
  c.embedding.model = impl->embedding.c_str();
  c.embedding.num_threads = threads;
  c.embedding.debug = toolkit::toolkit_debug() ? 1 : 0;
  c.embedding.provider = "cpu";
  c.clustering.num_clusters = -1;
  c.clustering.threshold = 0.5f;
  c.compute_confidence = 0;
  c.min_duration_on = 0.3f;
  c.min_duration_off = 0.5f;
  impl->handle = api->create_offline_speaker_diarization(&c);
  // On failure impl is dropped with a null handle, so its destructor destroys nothing.
  if (impl->handle == nullptr) return fail("failed to load diarization models");
  Pyannote out;
  out.impl_ = std::move(impl);
  return out;
}

const toolkit::OfflineSpeakerDiarizationConfig& Pyannote::config() const { return impl_->config; }

toolkit::OfflineSpeakerDiarizationConfig Pyannote::request_config(std::optional<std::int32_t> speakers) const {
  toolkit::OfflineSpeakerDiarizationConfig c = impl_->config;
  // A positive speaker count fixes the number of clusters; none, zero or negative gives -1, as
  // load sets. The threshold 0.8 replaces the 0.5 set at load.
  c.clustering.num_clusters = speakers && *speakers > 0 ? *speakers : -1;
  c.clustering.threshold = 0.8f;
  return c;
}

Result<std::vector<EngineTurn>> Pyannote::diarize(std::span<const float> samples,
                                                  std::optional<std::int32_t> speakers) const {
  // The sample count is passed to the API as a 32-bit signed integer, so longer recordings are
  // refused rather than truncated.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (samples.size() > kMax)
    return fail("the recording has {} samples, more than speaker diarization can take ({})", samples.size(), kMax);
  const Impl& im = *impl_;
  const toolkit::Api& api = *im.api;
  const toolkit::OfflineSpeakerDiarizationConfig c = request_config(speakers);
  api.offline_speaker_diarization_set_config(im.handle, &c);
  std::vector<EngineTurn> turns;
  const auto* result =
      api.offline_speaker_diarization_process(im.handle, samples.data(), static_cast<std::int32_t>(samples.size()));
  // A null result gives no turns rather than an error.
  if (result == nullptr) return turns;
  const std::int32_t n = api.offline_speaker_diarization_result_get_num_segments(result);
  if (n > 0) {
    if (const auto* seg = api.offline_speaker_diarization_result_sort_by_start_time(result)) {
      turns.reserve(static_cast<std::size_t>(n));
      for (std::int32_t i = 0; i < n; ++i)
        turns.push_back({seg[i].start, seg[i].end, seg[i].speaker < 0 ? 0 : static_cast<std::size_t>(seg[i].speaker)});
      // The sorted segment array and the result are freed separately once the turns are copied
      // out.
      api.offline_speaker_diarization_destroy_segment(seg);
    }
  }
  api.offline_speaker_diarization_destroy_result(result);
  return turns;
}

}  // namespace deza_vezi_stt::diarize::pyannote
