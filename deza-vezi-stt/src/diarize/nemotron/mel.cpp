#include "diarize/nemotron/mel.hpp"

#include <algorithm>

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
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = first + i;
    o[skip + i] = n == 0 ? x[0] : x[n] - 0.97f * x[n - 1];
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

}  // namespace deza_vezi_stt::diarize::nemotron::mel
