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

std::vector<float> block_input(std::span<const float> y, std::size_t s, std::size_t e) {
  const std::size_t len = (e - s) * kHop + kLeft + kRight;
  std::vector<float> out(len, 0.0f);
  // Position i of the input is sample s·160 − 256 + i of the signal.
  const std::size_t origin = s * kHop;
  for (std::size_t i = 0; i < len; ++i) {
    if (origin + i < kLeft) continue;
    const std::size_t at = origin + i - kLeft;
    if (at >= y.size()) break;
    out[i] = y[at];
  }
  return out;
}

Result<std::vector<float>> features(std::span<const float> samples, const BlockRunner& run) {
  const std::size_t frames = frame_count(samples.size());
  const std::vector<float> y = preemphasis(samples);
  std::vector<float> out;
  out.reserve(frames * kBins);
  for (std::size_t s = 0; s < frames; s += kBlockFrames) {
    const std::size_t e = std::min(s + kBlockFrames, frames);
    const std::vector<float> input = block_input(y, s, e);
    DV_TRY_ASSIGN(std::vector<float> mel, run(input));
    if (mel.size() < (e - s) * kBins)
      return fail("log-mel graph returned {} frames for a {}-frame window", mel.size() / kBins, e - s);
    out.insert(out.end(), mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>((e - s) * kBins));
  }
  std::fill(out.end() - static_cast<std::ptrdiff_t>(kBins), out.end(), 0.0f);
  return out;
}

}  // namespace deza_vezi_stt::diarize::nemotron::mel
