// The streaming diarizer's memory of one request: a speaker cache of chosen
// past frames (compressed to a fixed size by per-speaker scores) and a
// first-in-first-out queue of the most recent frames.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace deza_vezi_stt::diarize::nemotron::constants {
struct Constants;
}

namespace deza_vezi_stt::diarize::nemotron::cache {

// ln 2 and 2 ln 2 as the scores use them.
inline constexpr float kLn2 = 0.6931472f;
inline constexpr float kTwoLn2 = 1.3862944f;

// The positions of the k largest values, largest first; equal values keep
// their order (position a goes before b only when v[a] > v[b]).
std::vector<std::size_t> stable_topk(std::span<const float> values, std::size_t k);

// σ(v) written so that neither branch overflows.
float sigmoid(float v);
// `sigmoid` of every value, in place (the same results, several at a time).
void sigmoid_all(std::span<float> values);

class SpeakerCache {
 public:
  explicit SpeakerCache(const constants::Constants& c);

  // Adds `amount` to the k best scores of each speaker's column of the
  // row-major `scores` (rows × speakers).
  static void boost(std::size_t speakers, std::span<float> scores, std::size_t rows, std::size_t k, float amount);

  // The score of every cache row for every speaker from its predictions.
  std::vector<float> scores(std::span<const float> predictions, std::size_t rows) const;

  // The model's context for the next chunk: the cache rows, then the queue rows.
  std::vector<float> context() const;
  // The same, written over `out`.
  void context_into(std::vector<float>& out) const;
  std::size_t cache_rows() const { return cache_embeds_.size() / hidden_; }
  std::size_t queue_rows() const { return queue_embeds_.size() / hidden_; }
  bool compressed() const { return compressed_; }
  const std::vector<float>& cache_embeds() const { return cache_embeds_; }
  const std::vector<float>& cache_predictions() const { return cache_predictions_; }
  const std::vector<float>& queue_embeds() const { return queue_embeds_; }

  // After a chunk run with `context_rows` rows of context and `chunk_rows`
  // frames: keeps the chunk's embedding rows in the queue and, when the
  // queue passes its length, moves its oldest rows into the cache.
  // `probabilities` are the chunk's frame probabilities (rows × speakers).
  reda_vovu_zira::Result<void> update(std::span<const float> embeds, std::span<const float> probabilities,
                                      std::size_t context_rows, std::size_t chunk_rows);

  // Replaces the cache (embeddings and their predictions) by its best
  // speaker_cache_length rows. Fails when the two do not have the same rows.
  reda_vovu_zira::Result<void> compress(std::vector<float> embeds, std::vector<float> predictions);

  // The derived counts, for tests.
  std::size_t quota() const { return quota_; }
  std::size_t min_pos() const { return min_pos_; }
  std::size_t strong() const { return strong_; }
  std::size_t weak() const { return weak_; }

 private:
  std::size_t hidden_;
  std::size_t speakers_;
  std::size_t cache_length_;
  std::size_t silence_frames_;
  std::size_t fifo_length_;
  std::size_t update_period_;
  float threshold_;
  float latest_boost_;
  std::size_t quota_ = 0;
  std::size_t min_pos_ = 0;
  std::size_t strong_ = 0;
  std::size_t weak_ = 0;
  std::vector<float> silence_;

  std::vector<float> cache_embeds_;
  std::vector<float> cache_predictions_;
  std::vector<float> queue_embeds_;
  // The score of each cache row before the pruning (see row_scores), for
  // the rows scored so far: a row keeps its predictions while it stays in
  // the cache, so it is scored once however often the cache is compressed.
  std::vector<float> cache_row_scores_;
  bool compressed_ = false;

  // Compresses the held cache rows (embeddings and predictions agree).
  void compress_held();
  void scores_into(std::span<const float> predictions, std::size_t rows, std::vector<float>& out) const;
  // The scores of `rows` rows from their predictions alone, each row on its own.
  void row_scores(const float* predictions, std::size_t rows, float* out) const;
  // Drops a speaker's doubtful rows once it has enough positive ones.
  void prune(const float* predictions, std::size_t rows, float* scores) const;
  // Scores the cache rows that have no score yet.
  void score_new_rows();

  // Working memory kept from one chunk to the next.
  struct Scratch {
    std::vector<float> scores;
    std::vector<float> column;
    std::vector<float> candidates;
    std::vector<std::size_t> order;
    std::vector<std::uint64_t> keys;
    std::vector<std::size_t> kept;
    std::vector<std::size_t> disabled;
    std::vector<float> embeds;
    std::vector<float> predictions;
    std::vector<float> row_scores;
  };
  Scratch scratch_;
};

}  // namespace deza_vezi_stt::diarize::nemotron::cache
