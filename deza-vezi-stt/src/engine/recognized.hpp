// What the recognizer makes of one chunk of audio: the text, its tokens and
// their times. A plain record, shared by the engine that fills it and the
// result builder that turns it into segments.
#pragma once

#include <string>
#include <vector>

namespace deza_vezi_stt {

struct Recognized {
  std::string text;
  // Token texts in order; a token that begins a word starts with a space or U+2581.
  std::vector<std::string> tokens;
  // Start of each token in seconds from the chunk start; may be empty.
  std::vector<float> timestamps;
  // Length of each token in seconds; empty when the engine gives none.
  std::vector<float> durations;
};

namespace engine {
using deza_vezi_stt::Recognized;
}  // namespace engine

}  // namespace deza_vezi_stt
