#include "diarize/nemotron/cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "diarize/nemotron/constants.hpp"
#include "diarize/nemotron/exp.hpp"

namespace deza_vezi_stt::diarize::nemotron::cache {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::size_t floor_count(double v) {
  if (!(v > 0.0)) return 0;  // negative and NaN become 0
  const double f = std::floor(v);
  if (f >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(f);
}

}  // namespace

namespace {

// "Larger value first, equal values by position" as one unsigned key per
// position: the value's bits turned into an order that grows with it (−0
// ranks with +0), inverted, above the position. Keys are sorted with plain
// integer compares, which is several times faster than sorting positions by
// their values. For values without NaN only.
std::uint64_t rank_key(float v, std::uint32_t pos) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  if ((b & 0x7fffffffu) == 0) b = 0;
  b = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  return (std::uint64_t{~b} << 32) | pos;
}

// Up to this many best positions are picked by insertion, more by selection.
constexpr std::size_t kFewBest = 8;

// stable_topk into `order`, with the working memory handed in; true when
// the values hold a NaN.
bool topk_into(std::span<const float> values, std::size_t k, std::vector<std::size_t>& order,
               std::vector<std::uint64_t>& keys) {
  const std::size_t n = values.size();
  k = std::min(k, n);
  if (k == 0) {
    order.clear();
    return false;
  }
  bool nan = n > std::numeric_limits<std::uint32_t>::max();
  // Scores are mostly −∞ (a speaker absent from a frame), and every other
  // value goes before all of them: only the others are ranked, and the −∞
  // positions fill what is left in their own order.
  std::size_t best = 0;  // the first `best` keys are the best, in order
  if (!nan && k <= kFewBest) {
    // A few best (the bonuses): kept in order as the values go by, most of
    // them turned away by one compare with the worst kept.
    keys.resize(k);
    for (std::size_t i = 0; i < n && !nan; ++i) {
      const float v = values[i];
      nan = std::isnan(v);
      if (v == -kInf || nan) continue;
      const std::uint64_t key = rank_key(v, static_cast<std::uint32_t>(i));
      if (best == k && !(key < keys[k - 1])) continue;
      std::size_t at = best < k ? best++ : k - 1;
      for (; at > 0 && key < keys[at - 1]; --at) keys[at] = keys[at - 1];
      keys[at] = key;
    }
  } else if (!nan) {
    keys.resize(n);
    std::size_t ranked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = values[i];
      nan |= std::isnan(v);
      if (v != -kInf) keys[ranked++] = rank_key(v, static_cast<std::uint32_t>(i));
    }
    // Without NaN, "larger first, equal values in their order" is a total
    // order on the positions, so only the first k need sorting.
    best = std::min(k, ranked);
    const auto first = keys.begin();
    const auto kth = first + static_cast<std::ptrdiff_t>(best);
    if (!nan && best < ranked) std::nth_element(first, kth, first + static_cast<std::ptrdiff_t>(ranked));
    if (!nan) std::sort(first, kth);
  }
  if (!nan) {
    order.resize(k);
    for (std::size_t i = 0; i < best; ++i) order[i] = static_cast<std::size_t>(keys[i] & 0xffffffffu);
    for (std::size_t i = 0, at = best; at < k; ++i)
      if (values[i] == -kInf) order[at++] = i;
    return false;
  }
  // NaN compares as neither greater nor smaller: keep every comparison
  // between a NaN and anything false so the order stays where it was.
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float va = values[a];
    const float vb = values[b];
    if (std::isnan(va) || std::isnan(vb)) return false;
    return va > vb;
  });
  order.resize(k);
  return true;
}

// SpeakerCache::boost with the working memory handed in.
void boost_with(std::size_t speakers, std::span<float> scores, std::size_t rows, std::size_t k, float amount,
                std::vector<float>& column, std::vector<std::size_t>& order, std::vector<std::uint64_t>& keys) {
  if (k == 0 || speakers == 0) return;
  rows = std::min(rows, scores.size() / speakers);
  column.resize(rows);
  for (std::size_t j = 0; j < speakers; ++j) {
    for (std::size_t t = 0; t < rows; ++t) column[t] = scores[t * speakers + j];
    topk_into(column, k, order, keys);
    for (std::size_t i : order) scores[i * speakers + j] += amount;
  }
}

// The strong bonus on each speaker's `strong` best rows, then the weak one
// on the `weak` best rows of the result. When weak ≥ strong, the weak rows
// are the first `weak` of the same ranking: the boosted rows stay at least
// as large as every row they were before, each side of a tie keeps its
// place, and the others keep their values and order. So a column without
// NaN is ranked once; with NaN (or fewer weak rows) twice, as written.
void boost_both(std::size_t speakers, std::span<float> scores, std::size_t rows, std::size_t strong, std::size_t weak,
                std::vector<float>& column, std::vector<std::size_t>& order, std::vector<std::uint64_t>& keys) {
  if (weak < strong || speakers == 0) {
    boost_with(speakers, scores, rows, strong, kTwoLn2, column, order, keys);
    boost_with(speakers, scores, rows, weak, kLn2, column, order, keys);
    return;
  }
  if (weak == 0) return;
  rows = std::min(rows, scores.size() / speakers);
  column.resize(rows);
  for (std::size_t j = 0; j < speakers; ++j) {
    for (std::size_t t = 0; t < rows; ++t) column[t] = scores[t * speakers + j];
    if (topk_into(column, weak, order, keys)) {
      if (strong > 0) {
        topk_into(column, strong, order, keys);
        for (std::size_t i : order) scores[i * speakers + j] += kTwoLn2;
        for (std::size_t t = 0; t < rows; ++t) column[t] = scores[t * speakers + j];
      }
      topk_into(column, weak, order, keys);
      for (std::size_t i : order) scores[i * speakers + j] += kLn2;
      continue;
    }
    const std::size_t s = std::min(strong, order.size());
    for (std::size_t i = 0; i < s; ++i) scores[order[i] * speakers + j] += kTwoLn2;
    for (std::size_t i : order) scores[i * speakers + j] += kLn2;
  }
}

}  // namespace

std::vector<std::size_t> stable_topk(std::span<const float> values, std::size_t k) {
  std::vector<std::size_t> order;
  std::vector<std::uint64_t> keys;
  topk_into(values, k, order, keys);
  return order;
}

float sigmoid(float v) {
  const float e = std::exp(-std::fabs(v));
  // One division with the numerator chosen: no branch to mispredict on
  // logits of either sign.
  return (v >= 0.0f ? 1.0f : e) / (1.0f + e);
}

void sigmoid_all(std::span<float> values) { lanes::sigmoid_all(values, values.data()); }

SpeakerCache::SpeakerCache(const constants::Constants& c)
    : hidden_(c.hidden_size),
      speakers_(c.num_speakers),
      cache_length_(c.speaker_cache_length),
      silence_frames_(c.speaker_cache_silence_frames_per_speaker),
      fifo_length_(c.fifo_length),
      update_period_(c.speaker_cache_update_period),
      threshold_(static_cast<float>(c.prediction_score_threshold)),
      latest_boost_(static_cast<float>(c.latest_frames_score_boost)),
      silence_(c.silence_embeds) {
  const double per_speaker = speakers_ ? static_cast<double>(cache_length_ / speakers_) : 0.0;
  const double q = per_speaker - static_cast<double>(silence_frames_);
  quota_ = floor_count(q);
  min_pos_ = floor_count(c.min_positive_scores_rate * q);
  strong_ = floor_count(c.strong_boost_rate * q);
  weak_ = floor_count(q * c.weak_boost_rate);
  if (silence_.size() != hidden_) silence_.resize(hidden_, 0.0f);
}

void SpeakerCache::boost(std::size_t speakers, std::span<float> scores, std::size_t rows, std::size_t k, float amount) {
  std::vector<float> column;
  std::vector<std::size_t> order;
  std::vector<std::uint64_t> keys;
  boost_with(speakers, scores, rows, k, amount, column, order, keys);
}

std::vector<float> SpeakerCache::scores(std::span<const float> p, std::size_t rows) const {
  std::vector<float> out;
  scores_into(p, rows, out);
  return out;
}

void SpeakerCache::row_scores(const float* p, std::size_t rows, float* out) const {
  const std::size_t n = speakers_;
  for (std::size_t t = 0; t < rows; ++t) {
    const float* row = p + t * n;
    float* o = out + t * n;
    // The row's output holds its log(1 − p) terms until their sum is known.
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      o[j] = std::log(std::fmax(1.0f - row[j], threshold_));
      sum += o[j];
    }
    for (std::size_t j = 0; j < n; ++j)
      o[j] = row[j] > 0.5f ? ((std::log(std::fmax(row[j], threshold_)) - o[j]) + sum) + kLn2 : -kInf;
  }
}

void SpeakerCache::prune(const float* p, std::size_t rows, float* out) const {
  // Once a speaker has enough positive rows, its doubtful rows are dropped.
  const std::size_t n = speakers_;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t positive = 0;
    for (std::size_t t = 0; t < rows; ++t) positive += out[t * n + j] > 0.0f ? 1 : 0;
    if (positive < min_pos_) continue;
    for (std::size_t t = 0; t < rows; ++t)
      if (out[t * n + j] <= 0.0f && p[t * n + j] > 0.5f) out[t * n + j] = -kInf;
  }
}

void SpeakerCache::scores_into(std::span<const float> p, std::size_t rows, std::vector<float>& out) const {
  out.resize(rows * speakers_);
  row_scores(p.data(), rows, out.data());
  prune(p.data(), rows, out.data());
}

void SpeakerCache::score_new_rows() {
  const std::size_t n = speakers_;
  if (n == 0) return;
  const std::size_t have = cache_row_scores_.size() / n;
  const std::size_t rows = cache_predictions_.size() / n;
  if (have >= rows) return;
  cache_row_scores_.resize(rows * n);
  row_scores(cache_predictions_.data() + have * n, rows - have, cache_row_scores_.data() + have * n);
}

std::vector<float> SpeakerCache::context() const {
  std::vector<float> out;
  context_into(out);
  return out;
}

void SpeakerCache::context_into(std::vector<float>& out) const {
  out.clear();
  out.reserve(cache_embeds_.size() + queue_embeds_.size());
  out.insert(out.end(), cache_embeds_.begin(), cache_embeds_.end());
  out.insert(out.end(), queue_embeds_.begin(), queue_embeds_.end());
}

Result<void> SpeakerCache::update(std::span<const float> embeds, std::span<const float> probabilities,
                                  std::size_t context_rows, std::size_t chunk_rows) {
  const std::size_t n = speakers_;
  const std::size_t e_rows = embeds.size() / hidden_;
  const std::size_t p_rows = probabilities.size() / n;
  const std::size_t m = std::min(context_rows + chunk_rows, e_rows);
  const std::size_t first = std::min(context_rows, m);
  queue_embeds_.insert(queue_embeds_.end(), embeds.begin() + static_cast<std::ptrdiff_t>(first * hidden_),
                       embeds.begin() + static_cast<std::ptrdiff_t>(m * hidden_));
  const std::size_t f = queue_rows();
  if (f <= fifo_length_) return {};

  const std::size_t s = cache_rows();
  const std::size_t pop = std::min(std::max(f - fifo_length_, update_period_), f);
  const std::size_t q_lo = std::min(s, p_rows);
  const std::size_t q_hi = std::min(s + f, p_rows);
  // The queue's oldest rows join the cache rows, in place.
  if (!compressed_) {
    cache_predictions_.assign(probabilities.begin(), probabilities.begin() + static_cast<std::ptrdiff_t>(q_lo * n));
    cache_row_scores_.clear();
  }
  cache_embeds_.insert(cache_embeds_.end(), queue_embeds_.begin(),
                       queue_embeds_.begin() + static_cast<std::ptrdiff_t>(pop * hidden_));
  const std::size_t moved = std::min(pop, q_hi - q_lo);
  cache_predictions_.insert(cache_predictions_.end(), probabilities.begin() + static_cast<std::ptrdiff_t>(q_lo * n),
                            probabilities.begin() + static_cast<std::ptrdiff_t>((q_lo + moved) * n));
  queue_embeds_.erase(queue_embeds_.begin(), queue_embeds_.begin() + static_cast<std::ptrdiff_t>(pop * hidden_));

  if (cache_rows() <= cache_length_) return {};
  const std::size_t rows = cache_rows();
  if (cache_predictions_.size() != rows * n)
    return fail("the speaker cache has {} prediction rows for {} frames (the model returned too few rows)",
                cache_predictions_.size() / n, rows);
  compress_held();
  return {};
}

Result<void> SpeakerCache::compress(std::vector<float> embeds, std::vector<float> predictions) {
  const std::size_t n = speakers_;
  const std::size_t rows = embeds.size() / hidden_;
  if (predictions.size() != rows * n)
    return fail("the speaker cache has {} prediction rows for {} frames (the model returned too few rows)",
                predictions.size() / n, rows);
  cache_embeds_ = std::move(embeds);
  cache_predictions_ = std::move(predictions);
  cache_row_scores_.clear();
  compress_held();
  return {};
}

void SpeakerCache::compress_held() {
  const std::size_t n = speakers_;
  const std::size_t rows = cache_embeds_.size() / hidden_;
  Scratch& w = scratch_;
  std::vector<float>& sc = w.scores;
  // Only the rows that joined since the last compression are scored afresh.
  score_new_rows();
  sc.assign(cache_row_scores_.begin(), cache_row_scores_.end());
  prune(cache_predictions_.data(), rows, sc.data());
  for (std::size_t t = std::min(cache_length_, rows); t < rows; ++t)
    for (std::size_t j = 0; j < n; ++j) sc[t * n + j] += latest_boost_;
  boost_both(n, sc, rows, strong_, weak_, w.column, w.order, w.keys);

  const std::size_t block = rows + silence_frames_;
  std::vector<float>& candidates = w.candidates;
  candidates.resize(block * n);
  for (std::size_t j = 0; j < n; ++j) {
    float* c = candidates.data() + j * block;
    for (std::size_t t = 0; t < rows; ++t) c[t] = sc[t * n + j];
    std::fill(c + rows, c + block, kInf);
  }
  topk_into(candidates, cache_length_, w.order, w.keys);
  w.kept.clear();
  w.disabled.clear();
  for (std::size_t pos : w.order) (candidates[pos] == -kInf ? w.disabled : w.kept).push_back(pos);
  std::sort(w.kept.begin(), w.kept.end());

  // The new cache, row by row into place: the kept rows in their order,
  // then a silence row for each disabled place.
  std::vector<float>& new_embeds = w.embeds;
  std::vector<float>& new_preds = w.predictions;
  std::vector<float>& new_scores = w.row_scores;
  const std::size_t out_rows = w.kept.size() + w.disabled.size();
  new_embeds.resize(out_rows * hidden_);
  new_preds.resize(out_rows * n);
  new_scores.resize(out_rows * n);
  float* e = new_embeds.data();
  float* p = new_preds.data();
  float* q = new_scores.data();
  const auto put = [&](const float* embed, const float* pred, const float* score) {
    std::copy_n(embed, hidden_, e);
    std::copy_n(pred, n, p);
    std::copy_n(score, n, q);
    e += hidden_;
    p += n;
    q += n;
  };
  const auto silence_row = [&] {
    std::copy_n(silence_.data(), hidden_, e);
    std::fill_n(p, n, 0.0f);
    std::fill_n(q, n, -kInf);  // a row of zeros scores −∞ throughout
    e += hidden_;
    p += n;
    q += n;
  };
  for (std::size_t pos : w.kept) {
    const std::size_t off = pos % block;
    if (off >= rows)
      silence_row();
    else
      put(cache_embeds_.data() + off * hidden_, cache_predictions_.data() + off * n,
          cache_row_scores_.data() + off * n);
  }
  for (std::size_t i = 0; i < w.disabled.size(); ++i) silence_row();
  cache_embeds_.swap(new_embeds);
  cache_predictions_.swap(new_preds);
  cache_row_scores_.swap(new_scores);
  compressed_ = true;
}

}  // namespace deza_vezi_stt::diarize::nemotron::cache
