/*
 * Turns audio samples into rows of 128 log-mel values, one row per 160-sample frame, by handing a
 * preprocessor graph one block of up to 6000 frames at a time. block_input builds each block's
 * pre-emphasised input with 256 samples of context before and 96 after, zero past either end of
 * the signal, so neighbouring blocks see the same samples one long run would. features collects
 * every block into one vector. FeatureRows makes blocks only as a forward-moving reader reaches
 * them and keeps the tail of the previous block for windows that straddle a boundary; both zero
 * the final row.
 */
#include "diarize/nemotron/mel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace deza_vezi_stt::diarize::nemotron::mel {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

std::vector<float> preemphasis(std::span<const float> x) {
  std::vector<float> y(x.size());
  // An empty input gives an empty output; otherwise the first sample has no predecessor and is
  // copied unchanged.
  if (x.empty()) return y;
  y[0] = x[0];
  for (std::size_t n = 1; n < x.size(); ++n) y[n] = x[n] - 0.97f * x[n - 1];
  return y;
}

void block_input(std::span<const float> x, std::size_t s, std::size_t e, std::vector<float>& out) {
  // Example: the block [6000, 12000) needs 6000·160 + 256 + 96 = 960352 input values.
  const std::size_t len = (e - s) * kHop + kLeft + kRight;
  out.resize(len);
  // Position i of the input is sample s·160 − 256 + i of the signal.
  const std::size_t origin = s * kHop;
  // For s = 0 the first 256 positions lie before sample 0 and are zeros, and reading starts at
  // sample 0; for s = 6000, skip is 0 and first is 959744.
  const std::size_t skip = origin < kLeft ? kLeft - origin : 0;
  const std::size_t first = origin + skip - kLeft;  // the first sample read
  // The copy stops at the end of the signal or of the block, whichever comes first; a block
  // starting past the signal reads nothing.
  const std::size_t count = first < x.size() ? std::min(len - skip, x.size() - first) : 0;
  float* o = out.data();
  std::fill(o, o + skip, 0.0f);
  if (count > 0) {
    float* __restrict y = o + skip;
    const float* __restrict in = x.data() + first;
    std::size_t i = 0;
    // Only sample 0 lacks a predecessor; any later first sample subtracts 0.97 times the sample
    // before it, which lies inside x because first > 0.
    if (first == 0) {
      y[0] = x[0];
      i = 1;
    }
    // Eight at a time in vector registers: each lane is the same multiply
    // and subtraction as the plain loop, so the values are the same bits.
    using Lanes = float __attribute__((vector_size(32)));
    constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
    const Lanes factor = {0.97f, 0.97f, 0.97f, 0.97f, 0.97f, 0.97f, 0.97f, 0.97f};
    for (; i + kLanes <= count; i += kLanes) {
      Lanes now;
      Lanes before;
      std::memcpy(&now, in + i, sizeof now);
      std::memcpy(&before, in + i - 1, sizeof before);
      const Lanes r = now - factor * before;
      std::memcpy(y + i, &r, sizeof r);
    }
    for (; i < count; ++i) y[i] = in[i] - 0.97f * in[i - 1];
  }
  // Positions past the signal's end are zeros, and when count is 0 everything after the leading
  // skip is too.
  std::fill(o + skip + count, o + len, 0.0f);
}

namespace {

Result<void> check_frames(std::span<const float> mel, std::size_t frames) {
  // Fewer than frames·128 values fails; more are allowed and the extra rows are ignored.
  if (mel.size() < frames * kBins)
    return fail("log-mel graph returned {} frames for a {}-frame window", mel.size() / kBins, frames);
  return {};
}

}  // namespace

Result<void> append_frames(std::span<const float> mel, std::size_t frames, std::vector<float>& features) {
  DV_TRY(check_frames(mel, frames));
  features.insert(features.end(), mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(frames * kBins));
  return {};
}

Result<std::vector<float>> features(std::span<const float> samples, const BlockRunner& run) {
  const std::size_t frames = frame_count(samples.size());
  std::vector<float> out;
  out.reserve(frames * kBins);
  std::vector<float> input;
  for (std::size_t s = 0; s < frames; s += kBlockFrames) {
    const std::size_t e = std::min(s + kBlockFrames, frames);
    block_input(samples, s, e, input);
    DV_TRY(run(input, e - s, out));
  }
  // Given a runner that appended every block's rows, out holds at least one row because
  // frame_count is at least 1, and the final row of the whole output is zeroed.
  std::fill(out.end() - static_cast<std::ptrdiff_t>(kBins), out.end(), 0.0f);
  return out;
}

FeatureRows::FeatureRows(std::span<const float> samples, BlockSource source)
    : samples_(samples), source_(std::move(source)), frames_(frame_count(samples.size())) {}

FeatureRows::FeatureRows(std::span<const float> samples, BlockRunner run)
    : FeatureRows(samples, [run = std::move(run)](std::span<const float> input, std::size_t frames) -> Result<Block> {
        // The rows live in a shared vector that the returned Block's owner keeps alive, so the
        // span stays valid after this lambda returns.
        auto rows = std::make_shared<std::vector<float>>();
        DV_TRY(run(input, frames, *rows));
        return Block{*rows, rows};
      }) {}

Result<std::span<const float>> FeatureRows::rows(std::size_t lo, std::size_t hi) {
  hi = std::min(hi, frames_);
  // lo is raised to the oldest row still held, since rows below carry_lo_ have been dropped.
  lo = std::min(std::max(lo, carry_lo_), hi);
  while (made_ < hi) {
    const std::size_t e = std::min(made_ + kBlockFrames, frames_);
    // Rows before `lo` are read no more; the current block's rows from `lo`
    // on may be (a window's worth, normally), and are kept before it goes.
    const std::size_t from = std::min(std::max(lo, carry_lo_), made_);
    // Rows before from are not needed again; if from lies inside the current block, nothing from
    // earlier blocks is kept.
    if (from < block_lo_)
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>((from - carry_lo_) * kBins));
    else
      carry_.clear();
    const std::size_t block_from = std::max(from, block_lo_);
    // Example: reading [5990, 6010) while block [0, 6000) is current gives from = 5990, clears the
    // carry and copies rows 5990 to 5999 into it before the next block replaces it.
    if (made_ > block_from)
      carry_.insert(carry_.end(), block_.rows.begin() + static_cast<std::ptrdiff_t>((block_from - block_lo_) * kBins),
                    block_.rows.begin() + static_cast<std::ptrdiff_t>((made_ - block_lo_) * kBins));
    carry_lo_ = from;  // the carry is rows [from, made_)
    // The old block's owner is released before the source makes the next one.
    block_ = {};
    block_lo_ = made_;
    block_input(samples_, made_, e, input_);
    DV_TRY_ASSIGN(Block b, source_(input_, e - made_));
    DV_TRY(check_frames(b.rows, e - made_));
    block_ = std::move(b);
    made_ = e;
  }
  const std::size_t n = (hi - lo) * kBins;
  // The window lies in the current block and stops before the last row, so the source's own memory
  // is handed out without copying.
  if (lo >= block_lo_ && hi < frames_) return block_.rows.subspan((lo - block_lo_) * kBins, n);
  // Across blocks, or reaching the last row, which reads as zeros.
  joint_.clear();
  if (lo < block_lo_) {
    const std::size_t upto = std::min(hi, block_lo_);
    joint_.insert(joint_.end(), carry_.begin() + static_cast<std::ptrdiff_t>((lo - carry_lo_) * kBins),
                  carry_.begin() + static_cast<std::ptrdiff_t>((upto - carry_lo_) * kBins));
  }
  if (hi > block_lo_) {
    const std::size_t from = std::max(lo, block_lo_);
    joint_.insert(joint_.end(), block_.rows.begin() + static_cast<std::ptrdiff_t>((from - block_lo_) * kBins),
                  block_.rows.begin() + static_cast<std::ptrdiff_t>((hi - block_lo_) * kBins));
  }
  // The final row reads as zeros, matching features.
  if (hi == frames_ && hi > lo) std::fill(joint_.end() - static_cast<std::ptrdiff_t>(kBins), joint_.end(), 0.0f);
  return std::span<const float>(joint_);
}

}  // namespace deza_vezi_stt::diarize::nemotron::mel
