// deza_vezi_stt: the speech-to-text engine (job store, pipeline, realtime sessions).
#pragma once

namespace deza_vezi_stt {

// The sample rate every audio input is decoded to.
inline constexpr int kSampleRate = 16000;

}  // namespace deza_vezi_stt
