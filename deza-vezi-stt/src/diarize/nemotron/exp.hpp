// e^x and the logistic function for many floats at once, bit for bit what
// std::exp and the same float operations one value at a time give: the
// streaming diarizer's sigmoids take most of their time in them.
#pragma once

#include <cstddef>
#include <span>

namespace deza_vezi_stt::diarize::nemotron::lanes {

// out[i] = std::exp(x[i]) for every i; `out` holds at least x.size()
// values and may be `x` itself.
void exp_all(std::span<const float> x, float* out);

// out[i] = (x[i] ≥ 0 ? 1 : e) / (1 + e) with e = std::exp(-|x[i]|), the
// logistic function with no overflow either side; `out` likewise.
void sigmoid_all(std::span<const float> x, float* out);

}  // namespace deza_vezi_stt::diarize::nemotron::lanes
