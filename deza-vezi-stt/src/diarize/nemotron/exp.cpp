#include "diarize/nemotron/exp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace deza_vezi_stt::diarize::nemotron::lanes {

namespace {

// Four lanes of doubles, their bits, and four floats.
using D4 = double __attribute__((vector_size(32)));
using I4 = std::int64_t __attribute__((vector_size(32)));
using F4 = float __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 4;
constexpr std::size_t kBlock = 64;
constexpr double kShift = 0x1.8p52;  // adding it rounds a double below 2^51 to an integer
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// Floats whose e^x is a normal float: the rest (and NaN) go to std::exp.
constexpr float kLowest = -87.0f;
constexpr float kHighest = 88.0f;

// e^x of four floats in double precision, rounded to float once; a lane
// that must be redone by std::exp is left NaN.
//
// e^x = 2^k · e^r with k the integer nearest x / ln 2 and |r| ≤ ln 2 / 2,
// e^r by its Taylor polynomial of degree 10: the double result is within
// 2^-40 of e^x, far closer than a float's rounding needs. Rounding it to
// float gives the correctly rounded e^x unless e^x lies within that error
// of the middle between two floats; std::exp (within 0.51 of a float's
// last place) gives the same float except within 0.01 of such a middle.
// So the lanes whose double result lies within 1/128 of a float's last
// place from a middle are redone by std::exp itself (about one in
// sixty-four), and every other lane is provably the float std::exp gives.
[[gnu::always_inline]] inline void exp4(const float* x, float* out) {
  F4 xf;
  std::memcpy(&xf, x, sizeof xf);
  const D4 xd = __builtin_convertvector(xf, D4);
  const D4 shifted = xd * kInvLn2 + kShift;
  const I4 k = (I4)shifted - std::bit_cast<std::int64_t>(kShift);  // the cast keeps the bits
  const D4 kd = shifted - kShift;
  const D4 r = xd - kd * kLn2;
  D4 p = r * (1.0 / 3628800.0) + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // Times 2^k: k added to the exponent field.
  const D4 y = (D4)((I4)p + (k << 52));
  F4 yf = __builtin_convertvector(y, F4);

  // How far the double lies from the middle between two floats, in 2^-29
  // of a float's last place (a double carries 29 bits more).
  constexpr std::int64_t kBelowFloat = (std::int64_t{1} << 29) - 1;
  constexpr std::int64_t kMiddle = std::int64_t{1} << 28;
  constexpr std::int64_t kBand = std::int64_t{1} << 22;  // 1/128 of the last place
  const I4 from_middle = ((I4)y & kBelowFloat) - kMiddle;
  const I4 near = (from_middle > -kBand) & (from_middle < kBand);
  const F4 lo = {kLowest, kLowest, kLowest, kLowest};
  const F4 hi = {kHighest, kHighest, kHighest, kHighest};
  using M4 = std::int32_t __attribute__((vector_size(16)));
  const M4 inside = (xf >= lo) & (xf <= hi);  // false for NaN
  const M4 redo = __builtin_convertvector(near, M4) | ~inside;
  const F4 nan = {NAN, NAN, NAN, NAN};
  yf = redo != 0 ? nan : yf;
  std::memcpy(out, &yf, sizeof yf);
}

// The loop, compiled once for the baseline instruction set and once for
// processors with AVX2 and FMA (whose contracted multiply-adds change the
// double result by far less than the margin above).
[[gnu::always_inline]] inline void exp_loop(std::span<const float> x, float* out) {
  const std::size_t n = x.size();
  alignas(32) float y[kBlock];
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t m = std::min(kBlock, n - at);
    const float* in = x.data() + at;
    std::size_t i = 0;
    for (; i + kLanes <= m; i += kLanes) exp4(in + i, y + i);
    for (; i < m; ++i) y[i] = std::exp(in[i]);
    // The lanes left NaN (rare, and NaN inputs) are std::exp's own.
    for (i = 0; i < m; ++i)
      if (std::isnan(y[i])) [[unlikely]]
        y[i] = std::exp(in[i]);
    std::memcpy(out + at, y, m * sizeof(float));
  }
}

void exp_loop_baseline(std::span<const float> x, float* out) { exp_loop(x, out); }

[[gnu::target("avx2,fma")]] void exp_loop_avx2(std::span<const float> x, float* out) { exp_loop(x, out); }

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

void exp_all(std::span<const float> x, float* out) {
  if (has_avx2())
    exp_loop_avx2(x, out);
  else
    exp_loop_baseline(x, out);
}

}  // namespace deza_vezi_stt::diarize::nemotron::lanes
