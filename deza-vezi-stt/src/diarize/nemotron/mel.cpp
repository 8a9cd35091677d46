#include "diarize/nemotron/mel.hpp"

#include <algorithm>
#include <utility>

namespace deza_vezi_stt::diarize::nemotron::mel {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

std::vector<float> preemphasis(std::span<const float> x) {
  std::vector<float> y(x.size());
  if (x.empty()) return y;
  y[0] = x[0];
  for (std::size_t n = 1; n < x.size(); ++n) y[n] = x[n] - 0.97f * x[n - 1];
  return y;
}

void block_input(std::span<const float> x, std::size_t s, std::size_t e, std::vector<float>& out) {
  const std::size_t len = (e - s) * kHop + kLeft + kRight;
  out.resize(len);
  // Position i of the input is sample s·160 − 256 + i of the signal.
  const std::size_t origin = s * kHop;
  const std::size_t skip = origin < kLeft ? kLeft - origin : 0;
  const std::size_t first = origin + skip - kLeft;  // the first sample read
  const std::size_t count = first < x.size() ? std::min(len - skip, x.size() - first) : 0;
  float* o = out.data();
  std::fill(o, o + skip, 0.0f);
  if (count > 0) {
    float* __restrict y = o + skip;
    const float* __restrict in = x.data() + first;
    std::size_t i = 0;
    if (first == 0) {
      y[0] = x[0];
      i = 1;
    }
    // In runs of eight, which the compiler turns into vector operations.
    for (; i + 8 <= count; i += 8)
      for (std::size_t k = i; k < i + 8; ++k) y[k] = in[k] - 0.97f * in[k - 1];
    for (; i < count; ++i) y[i] = in[i] - 0.97f * in[i - 1];
  }
  std::fill(o + skip + count, o + len, 0.0f);
}

Result<void> append_frames(std::span<const float> mel, std::size_t frames, std::vector<float>& features) {
  if (mel.size() < frames * kBins)
    return fail("log-mel graph returned {} frames for a {}-frame window", mel.size() / kBins, frames);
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
  std::fill(out.end() - static_cast<std::ptrdiff_t>(kBins), out.end(), 0.0f);
  return out;
}

FeatureRows::FeatureRows(std::span<const float> samples, BlockRunner run)
    : samples_(samples), run_(std::move(run)), frames_(frame_count(samples.size())) {}

Result<std::span<const float>> FeatureRows::rows(std::size_t lo, std::size_t hi) {
  hi = std::min(hi, frames_);
  lo = std::min(std::max(lo, base_), hi);
  if (hi > made_) {
    // Rows before `lo` are read no more: dropped once per block, not per call.
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>((lo - base_) * kBins));
    base_ = lo;
    while (made_ < hi) {
      const std::size_t e = std::min(made_ + kBlockFrames, frames_);
      block_input(samples_, made_, e, input_);
      DV_TRY(run_(input_, e - made_, rows_));
      made_ = e;
    }
    if (made_ == frames_) std::fill(rows_.end() - static_cast<std::ptrdiff_t>(kBins), rows_.end(), 0.0f);
  }
  return std::span<const float>(rows_).subspan((lo - base_) * kBins, (hi - lo) * kBins);
}

}  // namespace deza_vezi_stt::diarize::nemotron::mel
