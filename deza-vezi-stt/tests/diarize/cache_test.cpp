// The speaker cache's arithmetic on hand-computed fixtures: the stable top-k,
// the bonuses, the scores with their pruning, and the compression.
#include "diarize/nemotron/cache.hpp"
#include "diarize/nemotron/constants.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace cache_test {

namespace cache = deza_vezi_stt::diarize::nemotron::cache;
using deza_vezi_stt::diarize::nemotron::constants::Constants;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Two speakers, one value per embedding (the row's number, so the new cache
// shows which rows it kept), one silence row per speaker.
Constants two_speakers(std::size_t cache_length, double min_pos_rate = 2.0, double latest = 0.0) {
  Constants c;
  c.hidden_size = 1;
  c.num_speakers = 2;
  c.subsampling_factor = 1;
  c.chunk_length = 1;
  c.fifo_length = 1;
  c.speaker_cache_update_period = 1;
  c.speaker_cache_length = cache_length;
  c.speaker_cache_silence_frames_per_speaker = 1;
  c.prediction_score_threshold = 0.25;
  c.latest_frames_score_boost = latest;
  c.strong_boost_rate = 0.0;
  c.weak_boost_rate = 0.0;
  c.min_positive_scores_rate = min_pos_rate;
  c.silence_embeds = {-1.0f};
  return c;
}

TEST(SttDiarizeCacheTopk, StableLargestFirst) {
  struct Case {
    std::vector<float> values;
    std::size_t k;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {{1, 3, 2}, 2, {1, 2}},
      {{1, 1, 1}, 2, {0, 1}},
      {{}, 3, {}},
      {{5, -kInf, kInf, 5}, 10, {2, 0, 3, 1}},
      {{4, 2}, 0, {}},
      {{-kInf, -kInf, 0}, 2, {2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::stable_topk(c.values, c.k), c.want) << c.k;
}

TEST(SttDiarizeCacheTopk, SameAsAStableSortOfEveryPosition) {
  // Many ties, infinities, signed zeros and now and then a NaN.
  const float pool[] = {-kInf, -1.5f, -0.0f, 0.0f, 0.25f, 0.25f, 2.0f, kInf, std::nanf("")};
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 300;
    const std::size_t pool_size = round % 4 == 0 ? 9 : 8;  // a NaN in one round of four
    std::vector<float> v(n);
    // Mostly −∞ in one round of four, as a cache's scores are.
    const bool sparse = round % 4 == 1;
    for (float& x : v) x = sparse && rng() % 4 != 0 ? -kInf : pool[rng() % pool_size];
    std::vector<std::size_t> want(n);
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
      if (std::isnan(v[a]) || std::isnan(v[b])) return false;
      return v[a] > v[b];
    });
    const std::size_t k = rng() % (n + 3);
    want.resize(std::min(k, n));
    ASSERT_EQ(cache::stable_topk(v, k), want) << "round " << round << " n " << n << " k " << k;
  }
}

TEST(SttDiarizeCacheBoost, AddsToEachSpeakersBestRows) {
  struct Case {
    std::size_t k;
    std::vector<float> want;
  };
  const std::vector<float> scores = {1, 5, 3, 5, 2, -kInf};
  const std::vector<Case> cases = {
      {1, {1, 15, 13, 5, 2, -kInf}},
      {0, {1, 5, 3, 5, 2, -kInf}},
      {5, {11, 15, 13, 15, 12, -kInf}},  // more than the rows: every row, −∞ stays
  };
  for (const auto& c : cases) {
    std::vector<float> s = scores;
    cache::SpeakerCache::boost(2, s, 3, c.k, 10.0f);
    EXPECT_EQ(s, c.want) << c.k;
  }
}

TEST(SttDiarizeCacheScores, LogOddsWithFloorAndPruning) {
  const std::vector<float> p = {0.8f, 0.4f, 0.5f, 0.9f, 0.95f, 0.1f};
  // min_pos 2: no speaker has two positive rows, nothing is pruned.
  {
    cache::SpeakerCache sc(two_speakers(4, 2.0));
    EXPECT_EQ(sc.min_pos(), 2u);
    const auto s = sc.scores(p, 3);
    const std::vector<float> want = {-0.0408220f, -kInf, -kInf, -0.1053605f, 0.5364934f, -kInf};
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::isinf(want[i]))
        EXPECT_EQ(s[i], want[i]) << i;
      else
        EXPECT_NEAR(s[i], want[i], 1e-5) << i;
    }
  }
  // min_pos 1: speaker 0 has one positive row, so its row 0 (p 0.8, score
  // below 0) is dropped; speaker 1 has none and keeps its row.
  {
    cache::SpeakerCache sc(two_speakers(4, 1.0));
    const auto s = sc.scores(p, 3);
    EXPECT_EQ(s[0], -kInf);
    EXPECT_NEAR(s[3], -0.1053605f, 1e-5);
    EXPECT_NEAR(s[4], 0.5364934f, 1e-5);
  }
}

TEST(SttDiarizeCacheCompress, KeepsTheBestRowsAndTheSilenceRows) {
  const std::vector<float> embeds = {0, 1, 2, 3, 4};
  const std::vector<float> preds = {0.9f, 0.1f, 0.6f, 0.2f, 0.1f, 0.8f, 0.2f, 0.2f, 0.7f, 0.99f};
  struct Case {
    const char* what;
    Constants constants;
    std::vector<float> embeds;
    std::vector<float> first_preds;  // the predictions of the first kept rows
  };
  const std::vector<Case> cases = {
      {"four rows", two_speakers(4), {0, -1, 2, -1}, {0.9f, 0.1f, 0.0f, 0.0f, 0.1f, 0.8f, 0.0f, 0.0f}},
      {"six rows", two_speakers(6), {0, 1, -1, 2, 4, -1}, {0.9f, 0.1f, 0.6f, 0.2f, 0.0f, 0.0f}},
      // Only seven candidates are not −∞: the eighth is disabled and goes last.
      {"a disabled row", two_speakers(8), {0, 1, 4, -1, 2, 4, -1, -1}, {0.9f, 0.1f, 0.6f, 0.2f, 0.7f, 0.99f}},
      // The row beyond the cache's size gets the bonus and wins for both speakers.
      {"latest bonus", two_speakers(4, 2.0, 2.0), {4, -1, 4, -1}, {0.7f, 0.99f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    cache::SpeakerCache sc(c.constants);
    ASSERT_TRUE(sc.compress(embeds, preds).ok()) << c.what;
    EXPECT_TRUE(sc.compressed());
    EXPECT_EQ(sc.cache_embeds(), c.embeds) << c.what;
    ASSERT_EQ(sc.cache_predictions().size(), c.embeds.size() * 2) << c.what;
    for (std::size_t i = 0; i < c.first_preds.size(); ++i)
      EXPECT_EQ(sc.cache_predictions()[i], c.first_preds[i]) << c.what << " " << i;
    // A silence row predicts nothing.
    for (std::size_t r = 0; r < c.embeds.size(); ++r)
      if (c.embeds[r] == -1) {
        EXPECT_EQ(sc.cache_predictions()[2 * r], 0.0f) << c.what;
        EXPECT_EQ(sc.cache_predictions()[2 * r + 1], 0.0f) << c.what;
      }
  }
}

// The compression against its steps taken one by one through the public
// pieces (scores, the latest bonus, the strong then the weak bonus, the
// ranking of every speaker's rows and silence places), over random caches
// whose predictions repeat so that scores tie, with bonus counts either
// side of each other.
TEST(SttDiarizeCacheCompress, SameAsItsStepsOneByOne) {
  std::mt19937 rng(11);
  const std::vector<float> levels = {0.05f, 0.3f, 0.52f, 0.55f, 0.6f, 0.7f, 0.75f, 0.8f, 0.9f, 0.97f, 1.0f};
  for (int round = 0; round < 1000; ++round) {
    const std::size_t speakers = 1 + rng() % 4;
    Constants c = two_speakers(speakers * (2 + rng() % 6), (rng() % 5) / 4.0, (rng() % 3) * 0.5);
    c.num_speakers = speakers;
    c.speaker_cache_silence_frames_per_speaker = rng() % 3;
    c.strong_boost_rate = (rng() % 9) / 4.0;
    c.weak_boost_rate = (rng() % 9) / 4.0;
    const std::size_t rows = c.speaker_cache_length + 1 + rng() % 30;
    std::vector<float> embeds(rows);
    std::iota(embeds.begin(), embeds.end(), 0.0f);
    std::vector<float> preds(rows * speakers);
    for (float& p : preds) p = levels[rng() % levels.size()];

    cache::SpeakerCache got(c);
    ASSERT_TRUE(got.compress(embeds, preds).ok());

    const cache::SpeakerCache ref(c);
    std::vector<float> sc = ref.scores(preds, rows);
    for (std::size_t t = c.speaker_cache_length; t < rows; ++t)
      for (std::size_t j = 0; j < speakers; ++j) sc[t * speakers + j] += static_cast<float>(c.latest_frames_score_boost);
    cache::SpeakerCache::boost(speakers, sc, rows, ref.strong(), cache::kTwoLn2);
    cache::SpeakerCache::boost(speakers, sc, rows, ref.weak(), cache::kLn2);
    const std::size_t block = rows + c.speaker_cache_silence_frames_per_speaker;
    std::vector<float> candidates;
    for (std::size_t j = 0; j < speakers; ++j) {
      for (std::size_t t = 0; t < rows; ++t) candidates.push_back(sc[t * speakers + j]);
      candidates.insert(candidates.end(), c.speaker_cache_silence_frames_per_speaker, kInf);
    }
    std::vector<std::size_t> kept;
    std::size_t disabled = 0;
    for (std::size_t pos : cache::stable_topk(candidates, c.speaker_cache_length))
      candidates[pos] == -kInf ? ++disabled : (kept.push_back(pos), 0u);
    std::sort(kept.begin(), kept.end());
    std::vector<float> want;
    for (std::size_t pos : kept) want.push_back(pos % block < rows ? static_cast<float>(pos % block) : -1.0f);
    want.insert(want.end(), disabled, -1.0f);
    ASSERT_EQ(got.cache_embeds(), want) << "round " << round << ", strong " << ref.strong() << ", weak " << ref.weak();
  }
}

TEST(SttDiarizeCacheCompress, FewerPredictionsThanRowsIsAnError) {
  cache::SpeakerCache sc(two_speakers(4));
  auto r = sc.compress({0, 1, 2, 3, 4}, {0.9f, 0.1f});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("1 prediction rows for 5 frames"), std::string::npos) << r.error();
}

TEST(SttDiarizeCacheDerived, QuotaAndBonusCounts) {
  Constants c = two_speakers(16);
  c.speaker_cache_silence_frames_per_speaker = 2;  // Q = 16/2 − 2 = 6
  c.min_positive_scores_rate = 0.5;
  c.strong_boost_rate = 0.75;
  c.weak_boost_rate = 1.5;
  cache::SpeakerCache sc(c);
  EXPECT_EQ(sc.quota(), 6u);
  EXPECT_EQ(sc.min_pos(), 3u);
  EXPECT_EQ(sc.strong(), 4u);
  EXPECT_EQ(sc.weak(), 9u);
  c.min_positive_scores_rate = -1.0;  // a negative count becomes 0
  EXPECT_EQ(cache::SpeakerCache(c).min_pos(), 0u);
}

TEST(SttDiarizeCacheSigmoid, StableForms) {
  EXPECT_FLOAT_EQ(cache::sigmoid(0.0f), 0.5f);
  EXPECT_FLOAT_EQ(cache::sigmoid(200.0f), 1.0f);
  EXPECT_EQ(cache::sigmoid(-200.0f), 0.0f);
  EXPECT_NEAR(cache::sigmoid(-2.0f), 0.1192029f, 1e-7);
  EXPECT_TRUE(std::isnan(cache::sigmoid(std::nanf(""))));
}

TEST(SttDiarizeCacheSigmoid, ManyAtOnceAreTheSameBitsAsOneByOne) {
  std::vector<float> v = {0.0f, -0.0f, 88.0f, -88.0f, 104.0f, -104.0f, kInf, -kInf, std::nanf(""), 1e-40f};
  for (float x = -40.0f; x <= 40.0f; x += 0.00731f) v.push_back(x);
  std::vector<float> all = v;
  cache::sigmoid_all(all);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float one = cache::sigmoid(v[i]);
    if (std::isnan(one)) {
      EXPECT_TRUE(std::isnan(all[i])) << v[i];
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(all[i]), std::bit_cast<std::uint32_t>(one)) << v[i];
  }
}

}  // namespace cache_test
