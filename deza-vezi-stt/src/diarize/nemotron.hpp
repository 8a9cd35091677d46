// The streaming speaker diarizer: a neural model run chunk by chunk over a
// whole recording, as a live stream would be, carrying a speaker cache and a
// queue of recent frames; it finds up to 8 speakers by itself and gives the
// probability of each speaker for every 10 ms frame, and the turns.
#pragma once

#include "diarize/nemotron/constants.hpp"
#include "diarize/turn.hpp"
#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace deza_vezi_stt::diarize::nemotron {

// The speaker slots this build works with.
inline constexpr std::size_t kSpeakerSlots = 8;

// What one model run gives back.
struct StepOut {
  std::vector<float> logits;  // subsampling_factor rows per frame, one value per speaker
  std::vector<float> embeds;  // one row of hidden_size values per frame
  // Or the same values where the model left them, read instead of the two
  // vectors when `owner` is set, and valid while it lives.
  std::span<const float> logits_view;
  std::span<const float> embeds_view;
  std::shared_ptr<const void> owner;
};

// One model run: the chunk's features (mel_rows × 128), its valid length,
// and the context (context_rows × hidden_size).
using StepRunner = std::function<reda_vovu_zira::Result<StepOut>(
    std::span<const float> chunk_mel, std::size_t mel_rows, std::int64_t mel_length, std::span<const float> context,
    std::size_t context_rows)>;

// The chunk loop over the features of a recording (frames × 128): the
// probability matrix, one row per feature frame and one column per speaker.
reda_vovu_zira::Result<std::vector<float>> stream(const constants::Constants& c, std::span<const float> features,
                                                  const StepRunner& step);

// Rows [lo, hi) of a recording's features (hi ≤ its frames), asked for in
// order (see mel::FeatureRows).
using RowSource = std::function<reda_vovu_zira::Result<std::span<const float>>(std::size_t lo, std::size_t hi)>;
// The same loop over `frames` feature rows taken from `rows` as it reaches them.
reda_vovu_zira::Result<std::vector<float>> stream(const constants::Constants& c, std::size_t frames,
                                                  const RowSource& rows, const StepRunner& step);

// The turns of a probability matrix: runs of frames above 0.5 per speaker,
// sorted by start and then speaker.
std::vector<EngineTurn> segments(std::span<const float> probabilities, std::size_t speakers);

struct Probabilities {
  std::vector<float> values;  // rows × speakers
  std::size_t speakers = 0;
};

class Nemotron {
 public:
  // Loads the model set in `dir` ("constants.npz", "preprocessor_core.onnx",
  // "model.int8.onnx") with `threads` intra-operation threads (at least 1).
  static reda_vovu_zira::Result<Nemotron> load(const std::filesystem::path& dir, std::int32_t threads);

  // For 16 kHz mono samples.
  reda_vovu_zira::Result<Probabilities> probabilities(std::span<const float> samples) const;
  reda_vovu_zira::Result<std::vector<EngineTurn>> diarize(std::span<const float> samples) const;

  const constants::Constants& settings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deza_vezi_stt::diarize::nemotron
