// The clustering diarization engine: the speech toolkit's offline speaker
// diarization (a segmentation model, a speaker-embedding model and
// clustering), configured again for every request.
#pragma once

#include "diarize/turn.hpp"
#include "result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace deza_vezi_stt::toolkit {
struct OfflineSpeakerDiarizationConfig;
}

namespace deza_vezi_stt::diarize::pyannote {

class Pyannote {
 public:
  static reda_vovu_zira::Result<Pyannote> load(const std::filesystem::path& segmentation,
                                               const std::filesystem::path& embedding, std::int32_t threads);

  // The turns of 16 kHz mono samples, sorted by start; `speakers` above 0
  // fixes the number of clusters. Fails only for a recording longer than the
  // toolkit can take.
  reda_vovu_zira::Result<std::vector<EngineTurn>> diarize(std::span<const float> samples,
                                                          std::optional<std::int32_t> speakers) const;

  // The configuration as loaded, and as adjusted for one request.
  const toolkit::OfflineSpeakerDiarizationConfig& config() const;
  toolkit::OfflineSpeakerDiarizationConfig request_config(std::optional<std::int32_t> speakers) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deza_vezi_stt::diarize::pyannote
