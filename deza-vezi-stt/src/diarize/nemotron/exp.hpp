// e^x for many floats at once, bit for bit what std::exp gives: the
// streaming diarizer's sigmoids take most of their time in it.
#pragma once

#include <cstddef>
#include <span>

namespace deza_vezi_stt::diarize::nemotron::lanes {

// out[i] = std::exp(x[i]) for every i; `out` holds at least x.size()
// values and may be `x` itself.
void exp_all(std::span<const float> x, float* out);

}  // namespace deza_vezi_stt::diarize::nemotron::lanes
