// One speaker turn found by the diarizer: a stretch of the recording and the
// label of the speaker heard in it ("SPEAKER_" and a two-digit index).
#pragma once

#include <string>

namespace deza_vezi_stt::diarize {

struct Turn {
  float start = 0.0f;  // seconds from the start of the recording
  float end = 0.0f;
  std::string label;

  bool operator==(const Turn&) const = default;
};

}  // namespace deza_vezi_stt::diarize
