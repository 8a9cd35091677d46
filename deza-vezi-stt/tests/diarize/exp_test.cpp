// e^x many at a time: every result is the float std::exp gives, bit for bit,
// over a sweep of all float patterns, the edges of the fast range, and
// results computed in place.
#include "diarize/nemotron/exp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace exp_test {

namespace lanes = deza_vezi_stt::diarize::nemotron::lanes;

// The first value whose result is not std::exp's, as text, or "".
std::string first_difference(const std::vector<float>& x, const std::vector<float>& got) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float want = std::exp(x[i]);
    if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got[i]) &&
        !(std::isnan(want) && std::isnan(got[i])))
      return "exp(" + std::to_string(x[i]) + ") at " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " +
             std::to_string(want);
  }
  return "";
}

TEST(SttDiarizeExpLanes, SameBitsAsStdExpOverASweepOfEveryFloat) {
  // Every 2053rd bit pattern (an odd step visits every exponent and many
  // mantissas): about two million values, of both signs, NaN and infinities.
  std::vector<float> x;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 2053)
    x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  std::vector<float> got(x.size());
  lanes::exp_all(x, got.data());
  EXPECT_EQ(first_difference(x, got), "");
}

TEST(SttDiarizeExpLanes, EdgesTailsAndInPlace) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> edges = {0.0f, -0.0f, 1.0f, -1.0f, -87.0f, std::nextafter(-87.0f, -kInf), 88.0f,
                              std::nextafter(88.0f, kInf), 88.7228f, 89.0f, -103.9f, -104.0f, -150.0f,
                              1e-30f, -1e-30f, 1e-45f, -1e-45f, kInf, -kInf, std::nanf(""), -std::nanf(""),
                              std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  // Values next to the ones above, and a dense run over the range the
  // sigmoids use most.
  for (float v = -20.0f; v <= 20.0f; v += 0.0173f) edges.push_back(v);
  // Every length up to a few blocks, so the four-lane groups and the tail
  // both meet every position.
  for (std::size_t n = 0; n <= 140; ++n) {
    std::vector<float> x(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<float> got(n + 1, 12345.0f);
    lanes::exp_all(x, got.data());
    EXPECT_EQ(got[n], 12345.0f) << "wrote past the end at " << n;
    got.resize(n);
    ASSERT_EQ(first_difference(x, got), "") << n;
  }
  std::vector<float> in_place = edges;
  lanes::exp_all(in_place, in_place.data());
  EXPECT_EQ(first_difference(edges, in_place), "");
}

}  // namespace exp_test
