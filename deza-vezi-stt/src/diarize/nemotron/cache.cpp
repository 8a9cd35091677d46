#include "diarize/nemotron/cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "diarize/nemotron/constants.hpp"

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

// stable_topk into `order` (its storage reused).
void topk_into(std::span<const float> values, std::size_t k, std::vector<std::size_t>& order) {
  order.resize(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  k = std::min(k, order.size());
  const bool nan = std::any_of(values.begin(), values.end(), [](float v) { return std::isnan(v); });
  if (!nan) {
    // Without NaN, "larger first, equal values in their order" is a total
    // order on the positions, so only the first k need sorting.
    const auto before = [&](std::size_t a, std::size_t b) {
      const float va = values[a];
      const float vb = values[b];
      return va > vb || (!(vb > va) && a < b);
    };
    const auto kth = order.begin() + static_cast<std::ptrdiff_t>(k);
    if (k < order.size()) std::nth_element(order.begin(), kth, order.end(), before);
    std::sort(order.begin(), kth, before);
  } else {
    // NaN compares as neither greater nor smaller: keep every comparison
    // between a NaN and anything false so the order stays where it was.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const float va = values[a];
      const float vb = values[b];
      if (std::isnan(va) || std::isnan(vb)) return false;
      return va > vb;
    });
  }
  order.resize(k);
}

// SpeakerCache::boost with the working memory handed in.
void boost_with(std::size_t speakers, std::span<float> scores, std::size_t rows, std::size_t k, float amount,
                std::vector<float>& column, std::vector<std::size_t>& order) {
  if (k == 0 || speakers == 0) return;
  rows = std::min(rows, scores.size() / speakers);
  column.resize(rows);
  for (std::size_t j = 0; j < speakers; ++j) {
    for (std::size_t t = 0; t < rows; ++t) column[t] = scores[t * speakers + j];
    topk_into(column, k, order);
    for (std::size_t i : order) scores[i * speakers + j] += amount;
  }
}

}  // namespace

std::vector<std::size_t> stable_topk(std::span<const float> values, std::size_t k) {
  std::vector<std::size_t> order;
  topk_into(values, k, order);
  return order;
}

float sigmoid(float v) {
  const float e = std::exp(-std::fabs(v));
  if (v >= 0.0f) return 1.0f / (1.0f + e);
  return e / (1.0f + e);
}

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
  boost_with(speakers, scores, rows, k, amount, column, order);
}

std::vector<float> SpeakerCache::scores(std::span<const float> p, std::size_t rows) const {
  std::vector<float> out;
  scores_into(p, rows, out);
  return out;
}

void SpeakerCache::scores_into(std::span<const float> p, std::size_t rows, std::vector<float>& out) const {
  const std::size_t n = speakers_;
  out.assign(rows * n, -kInf);
  std::vector<float> l1(n);
  for (std::size_t t = 0; t < rows; ++t) {
    const float* row = p.data() + t * n;
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      l1[j] = std::log(std::fmax(1.0f - row[j], threshold_));
      sum += l1[j];
    }
    for (std::size_t j = 0; j < n; ++j)
      if (row[j] > 0.5f) out[t * n + j] = ((std::log(std::fmax(row[j], threshold_)) - l1[j]) + sum) + kLn2;
  }
  // Once a speaker has enough positive rows, its doubtful rows are dropped.
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t positive = 0;
    for (std::size_t t = 0; t < rows; ++t) positive += out[t * n + j] > 0.0f ? 1 : 0;
    if (positive < min_pos_) continue;
    for (std::size_t t = 0; t < rows; ++t)
      if (out[t * n + j] <= 0.0f && p[t * n + j] > 0.5f) out[t * n + j] = -kInf;
  }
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
  if (!compressed_)
    cache_predictions_.assign(probabilities.begin(), probabilities.begin() + static_cast<std::ptrdiff_t>(q_lo * n));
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
  compress_held();
  return {};
}

void SpeakerCache::compress_held() {
  const std::size_t n = speakers_;
  const std::size_t rows = cache_embeds_.size() / hidden_;
  Scratch& w = scratch_;
  std::vector<float>& sc = w.scores;
  scores_into(cache_predictions_, rows, sc);
  for (std::size_t t = std::min(cache_length_, rows); t < rows; ++t)
    for (std::size_t j = 0; j < n; ++j) sc[t * n + j] += latest_boost_;
  boost_with(n, sc, rows, strong_, kTwoLn2, w.column, w.order);
  boost_with(n, sc, rows, weak_, kLn2, w.column, w.order);

  const std::size_t block = rows + silence_frames_;
  std::vector<float>& candidates = w.candidates;
  candidates.clear();
  candidates.reserve(block * n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t t = 0; t < rows; ++t) candidates.push_back(sc[t * n + j]);
    candidates.insert(candidates.end(), silence_frames_, kInf);
  }
  topk_into(candidates, cache_length_, w.order);
  w.kept.clear();
  w.disabled.clear();
  for (std::size_t pos : w.order) (candidates[pos] == -kInf ? w.disabled : w.kept).push_back(pos);
  std::sort(w.kept.begin(), w.kept.end());

  std::vector<float>& new_embeds = w.embeds;
  std::vector<float>& new_preds = w.predictions;
  new_embeds.clear();
  new_preds.clear();
  new_embeds.reserve(w.order.size() * hidden_);
  new_preds.reserve(w.order.size() * n);
  auto silence_row = [&] {
    new_embeds.insert(new_embeds.end(), silence_.begin(), silence_.end());
    new_preds.insert(new_preds.end(), n, 0.0f);
  };
  for (std::size_t pos : w.kept) {
    const std::size_t off = pos % block;
    if (off >= rows) {
      silence_row();
      continue;
    }
    new_embeds.insert(new_embeds.end(), cache_embeds_.begin() + static_cast<std::ptrdiff_t>(off * hidden_),
                      cache_embeds_.begin() + static_cast<std::ptrdiff_t>((off + 1) * hidden_));
    new_preds.insert(new_preds.end(), cache_predictions_.begin() + static_cast<std::ptrdiff_t>(off * n),
                     cache_predictions_.begin() + static_cast<std::ptrdiff_t>((off + 1) * n));
  }
  for (std::size_t i = 0; i < w.disabled.size(); ++i) silence_row();
  cache_embeds_.swap(new_embeds);
  cache_predictions_.swap(new_preds);
  compressed_ = true;
}

}  // namespace deza_vezi_stt::diarize::nemotron::cache
