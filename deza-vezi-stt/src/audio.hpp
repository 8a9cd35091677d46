// Audio decoding for speech-to-text: any common audio file held in memory
// becomes 32-bit float samples, mono, 16000 a second; and raw 16-bit PCM (as
// realtime sessions receive it) is wrapped into a minimal WAV file.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace deza_vezi_stt::audio {

// Decodes the whole file (its bytes, and the extension of its name without the
// dot as a hint for the container reader) to 16 kHz mono float samples.
reda_vovu_zira::Result<std::vector<float>> decode_to_mono_16k(std::span<const std::uint8_t> bytes,
                                                              const std::optional<std::string>& ext);

// A 44-byte WAV header (integer PCM, one channel, 16 bits) followed by `pcm`
// unchanged.
std::vector<std::uint8_t> pcm16_to_wav(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate);

// The sample rates a source may declare to be resampled.
inline constexpr std::int64_t kMinSourceRate = 1000;
inline constexpr std::int64_t kMaxSourceRate = 384000;

// Resamples a mono signal from `rate` to 16 kHz in one call through the speech
// toolkit's linear resampler (cut-off 0.495 × the lower rate, 6 zeros, flush).
reda_vovu_zira::Result<std::vector<float>> resample_to_16k(std::vector<float> mono, std::int64_t rate);

}  // namespace deza_vezi_stt::audio
