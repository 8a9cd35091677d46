// The streaming diarizer's features: pre-emphasised audio turned into 128
// log-mel values per 10 ms frame by the model set's preprocessor graph, run
// in blocks of at most 60 s that join without a seam.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace deza_vezi_stt::diarize::nemotron::mel {

inline constexpr std::size_t kHop = 160;          // samples per frame
inline constexpr std::size_t kBins = 128;         // values per frame
inline constexpr std::size_t kBlockFrames = 6000;  // frames per preprocessor run
inline constexpr std::size_t kLeft = 256;         // samples of context before a block
inline constexpr std::size_t kRight = 96;         // and after it

// The number of frames of `samples` samples.
inline std::size_t frame_count(std::size_t samples) { return samples / kHop + 1; }

// y[0] = x[0], y[n] = x[n] − 0.97·x[n−1].
std::vector<float> preemphasis(std::span<const float> x);

// The preprocessor input of the block of frames [s, e) over the
// pre-emphasised signal, zeros outside it.
std::vector<float> block_input(std::span<const float> y, std::size_t s, std::size_t e);

// Runs one block: gets its input, gives the graph's "log_mel" values or the
// error text (already in its final wording).
using BlockRunner = std::function<reda_vovu_zira::Result<std::vector<float>>(std::span<const float> input)>;

// T rows of 128 values, the last row zeroed.
reda_vovu_zira::Result<std::vector<float>> features(std::span<const float> samples, const BlockRunner& run);

}  // namespace deza_vezi_stt::diarize::nemotron::mel
