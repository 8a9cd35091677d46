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
using U4 = std::uint64_t __attribute__((vector_size(32)));
using F4 = float __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 4;
constexpr double kShift = 0x1.8p52;  // adding it rounds a double below 2^51 to an integer
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// Floats whose e^x is a normal float: the rest (and NaN) go to std::exp.
constexpr float kLowest = -87.0f;
constexpr float kHighest = 88.0f;

// e^x of four floats in double precision, rounded to float once, written
// to `out`; the lanes that must be redone by std::exp are the bits of the
// result.
//
// e^x = 2^k · e^r with k the integer nearest x / ln 2 and |r| ≤ ln 2 / 2,
// e^r by its Taylor polynomial of degree 10: the double result is within
// 2^-40 of e^x, far closer than a float's rounding needs. Rounding it to
// float gives the correctly rounded e^x unless e^x lies within that error
// of the middle between two floats; glibc's expf (within 0.502 of a
// float's last place) gives the same float except within 0.002 of such a
// middle. So the lanes whose double result lies within 1/256 of a float's
// last place from a middle are redone by std::exp itself (about one in a
// hundred and twenty-eight), and every other lane is the float std::exp
// gives (checked over every float, and by the tests over a sweep).
[[gnu::always_inline]] inline int exp4(F4 xf, float* out) {
  const D4 xd = __builtin_convertvector(xf, D4);
  const D4 shifted = xd * kInvLn2 + kShift;
  const I4 k = (I4)((U4)shifted - std::bit_cast<std::uint64_t>(kShift));  // the casts keep the bits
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
  // Times 2^k: k added to the exponent field (in unsigned lanes: the lanes
  // redone below may carry out of range, which signed lanes may not).
  const D4 y = (D4)((U4)p + ((U4)k << 52));
  const F4 yf = __builtin_convertvector(y, F4);
  std::memcpy(out, &yf, sizeof yf);

  // Where the double lies between two floats, in 2^-29 of a float's last
  // place (a double carries 29 bits more), shifted so that the band
  // around the middle starts at 0.
  constexpr std::int64_t kBelowFloat = (std::int64_t{1} << 29) - 1;
  constexpr std::int64_t kMiddle = std::int64_t{1} << 28;
  constexpr std::int64_t kBand = std::int64_t{1} << 21;  // 1/256 of the last place
  const I4 from_band = (I4)(((U4)y + static_cast<std::uint64_t>(kBand - kMiddle)) & static_cast<std::uint64_t>(kBelowFloat));
  const D4 lo = {kLowest, kLowest, kLowest, kLowest};
  const D4 hi = {kHighest, kHighest, kHighest, kHighest};
  const I4 redo = (from_band < 2 * kBand) | ~((xd >= lo) & (xd <= hi));  // NaN is outside
#if defined(__x86_64__)
  // The lanes' sign bits, two at a time.
  using D2 = double __attribute__((vector_size(16)));
  return __builtin_ia32_movmskpd((D2)__builtin_shufflevector(redo, redo, 0, 1)) |
         __builtin_ia32_movmskpd((D2)__builtin_shufflevector(redo, redo, 2, 3)) << 2;
#else
  int bits = 0;
  for (std::size_t l = 0; l < kLanes; ++l) bits |= (redo[l] != 0) << l;
  return bits;
#endif
}

// The loop, compiled once for the baseline instruction set and once for
// processors with AVX2 and FMA (whose contracted multiply-adds change the
// double result by far less than the margin above).
[[gnu::always_inline]] inline void exp_loop(std::span<const float> x, float* out) {
  const std::size_t n = x.size();
  // The lanes to redo, gathered and redone after each block so the calls
  // do not break up the vector loop.
  constexpr std::size_t kBlock = 256;
  std::size_t redo_at[kBlock];
  float redo_x[kBlock];
  std::size_t i = 0;
  while (i + kLanes <= n) {
    const std::size_t end = i + std::min(kBlock, n - i) / kLanes * kLanes;
    std::size_t redo = 0;
    for (; i < end; i += kLanes) {
      F4 xf;
      std::memcpy(&xf, x.data() + i, sizeof xf);  // read before `out` (perhaps `x`) is written
      if (const int bits = exp4(xf, out + i); bits != 0)
        for (std::size_t l = 0; l < kLanes; ++l) {
          redo_at[redo] = i + l;
          redo_x[redo] = xf[l];
          redo += static_cast<std::size_t>((bits >> l) & 1);
        }
    }
    for (std::size_t r = 0; r < redo; ++r) out[redo_at[r]] = std::exp(redo_x[r]);
  }
  for (; i < n; ++i) out[i] = std::exp(x[i]);
}

// σ(v) = (v ≥ 0 ? 1 : e) / (1 + e) with e = e^-|v|, a block at a time.
[[gnu::always_inline]] inline void sigmoid_loop(std::span<const float> x, float* out) {
  using F8 = float __attribute__((vector_size(32)));
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kWide = sizeof(F8) / sizeof(float);
  float e[kBlock];
  for (std::size_t at = 0; at < x.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, x.size() - at);
    const float* v = x.data() + at;
    for (std::size_t i = 0; i < n; ++i) e[i] = -std::fabs(v[i]);
    exp_loop(std::span<const float>(e, n), e);
    float* o = out + at;
    std::size_t i = 0;
    const F8 one = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const F8 zero = {};
    for (; i + kWide <= n; i += kWide) {
      F8 xv;
      F8 ev;
      std::memcpy(&xv, v + i, sizeof xv);
      std::memcpy(&ev, e + i, sizeof ev);
      const F8 r = (xv >= zero ? one : ev) / (one + ev);
      std::memcpy(o + i, &r, sizeof r);
    }
    for (; i < n; ++i) o[i] = (v[i] >= 0.0f ? 1.0f : e[i]) / (1.0f + e[i]);
  }
}

void exp_loop_baseline(std::span<const float> x, float* out) { exp_loop(x, out); }

[[gnu::target("avx2,fma")]] void exp_loop_avx2(std::span<const float> x, float* out) { exp_loop(x, out); }

void sigmoid_loop_baseline(std::span<const float> x, float* out) { sigmoid_loop(x, out); }

[[gnu::target("avx2,fma")]] void sigmoid_loop_avx2(std::span<const float> x, float* out) { sigmoid_loop(x, out); }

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

void sigmoid_all(std::span<const float> x, float* out) {
  if (has_avx2())
    sigmoid_loop_avx2(x, out);
  else
    sigmoid_loop_baseline(x, out);
}

}  // namespace deza_vezi_stt::diarize::nemotron::lanes
