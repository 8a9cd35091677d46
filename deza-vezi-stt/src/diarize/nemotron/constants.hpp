// The streaming diarizer's settings: the NumPy archive "constants.npz" of its
// model set (a ZIP archive of stored ".npy" members), read with our own
// parser of the subset of the ".npy" format the archive uses.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace deza_vezi_stt::diarize::nemotron::constants {

// One parsed array, its values flattened in file order.
struct Array {
  std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<float>> values;
  std::size_t size() const;
};

using Arrays = std::map<std::string, Array>;

struct Constants {
  std::size_t hidden_size = 0;
  std::size_t num_speakers = 0;
  std::size_t subsampling_factor = 0;
  std::size_t chunk_length = 0;
  std::size_t chunk_right_context = 0;
  std::size_t fifo_length = 0;
  std::size_t speaker_cache_update_period = 0;
  std::size_t speaker_cache_length = 0;
  std::size_t speaker_cache_silence_frames_per_speaker = 0;
  double prediction_score_threshold = 0.0;
  double latest_frames_score_boost = 0.0;
  double strong_boost_rate = 0.0;
  double weak_boost_rate = 0.0;
  double min_positive_scores_rate = 0.0;
  std::vector<float> silence_embeds;

  // Reads, extracts and validates the archive at `path`.
  static reda_vovu_zira::Result<Constants> load(const std::filesystem::path& path);
  // The named constants out of the archive's arrays (silence_embeds is moved out).
  static reda_vovu_zira::Result<Constants> from_npz(Arrays& arrays);
  static reda_vovu_zira::Result<void> validate(const Constants& c);
};

// One ".npy" member.
reda_vovu_zira::Result<Array> parse_npy(std::span<const std::uint8_t> bytes);
// The product of the dimensions; "npy shape overflows" when it does not fit.
reda_vovu_zira::Result<std::uint64_t> shape_len(std::span<const std::uint64_t> dims);

}  // namespace deza_vezi_stt::diarize::nemotron::constants
