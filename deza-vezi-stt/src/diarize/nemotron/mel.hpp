// The streaming diarizer's features: pre-emphasised audio turned into 128
// log-mel values per 10 ms frame by the model set's preprocessor graph, run
// in blocks of at most 60 s that join without a seam.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <functional>
#include <memory>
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

// The preprocessor input of the block of frames [s, e): the pre-emphasised
// signal of the samples `x`, zeros outside it. Written into `out`.
void block_input(std::span<const float> x, std::size_t s, std::size_t e, std::vector<float>& out);

// Runs one block: gets its input and appends the first `frames` rows of the
// graph's "log_mel" values to `features`, or gives the error text (already
// in its final wording). Fewer values than that append nothing and fail.
using BlockRunner = std::function<reda_vovu_zira::Result<void>(std::span<const float> input, std::size_t frames,
                                                               std::vector<float>& features)>;

// The runner's check of the graph's output size.
reda_vovu_zira::Result<void> append_frames(std::span<const float> mel, std::size_t frames,
                                           std::vector<float>& features);

// T rows of 128 values, the last row zeroed.
reda_vovu_zira::Result<std::vector<float>> features(std::span<const float> samples, const BlockRunner& run);

// One block's rows as a source hands them over: at least the block's frames
// × 128 values (only the block's frames are read), valid while `owner`
// lives, so a graph's output is read where the graph left it.
struct Block {
  std::span<const float> rows;
  std::shared_ptr<const void> owner;
};
using BlockSource = std::function<reda_vovu_zira::Result<Block>(std::span<const float> input, std::size_t frames)>;

// The same rows made block by block as a reader moving forward reaches
// them: only the current block and the rows of the one before it that the
// reader may still ask for are held, however long the recording. Rows
// within the current block are handed out where the source left them;
// only a window across two blocks, or one that reaches the zeroed last
// row, is copied.
class FeatureRows {
 public:
  // `samples` must outlive this.
  FeatureRows(std::span<const float> samples, BlockSource source);
  // With a runner that appends each block's rows to a vector of its own.
  FeatureRows(std::span<const float> samples, BlockRunner run);

  // T.
  std::size_t frames() const { return frames_; }
  // Rows [lo, hi) of the T rows (hi ≤ T), valid until the next call; `lo`
  // never goes back below an earlier call's.
  reda_vovu_zira::Result<std::span<const float>> rows(std::size_t lo, std::size_t hi);

 private:
  std::span<const float> samples_;
  BlockSource source_;
  std::size_t frames_ = 0;
  std::size_t made_ = 0;        // rows made so far: the current block ends here
  Block block_;                 // the current block
  std::size_t block_lo_ = 0;    // its first row
  std::vector<float> carry_;    // rows [carry_lo_, block_lo_) of earlier blocks
  std::size_t carry_lo_ = 0;
  std::vector<float> joint_;    // a window handed out as a copy
  std::vector<float> input_;
};

}  // namespace deza_vezi_stt::diarize::nemotron::mel
