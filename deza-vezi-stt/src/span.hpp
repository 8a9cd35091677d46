// One chunk of a chunk plan: its own copy of the samples it covers and its
// bounds in seconds.
#pragma once

#include <vector>

namespace deza_vezi_stt {

struct Span {
  std::vector<float> samples;
  float start = 0.0f;
  float end = 0.0f;
};

}  // namespace deza_vezi_stt
