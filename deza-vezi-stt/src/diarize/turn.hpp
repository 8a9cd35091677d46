// One speaker turn found by the diarizer: a stretch of the recording and the
// label of the speaker heard in it ("SPEAKER_" and a two-digit index).
#pragma once

#include <cstddef>
#include <string>

namespace deza_vezi_stt::diarize {

struct Turn {
  float start = 0.0f;  // seconds from the start of the recording
  float end = 0.0f;
  std::string label;

  bool operator==(const Turn&) const = default;
};

// A turn as an engine finds it: the speaker is the engine's index.
struct EngineTurn {
  float start = 0.0f;
  float end = 0.0f;
  std::size_t speaker = 0;

  bool operator==(const EngineTurn&) const = default;
};

}  // namespace deza_vezi_stt::diarize
