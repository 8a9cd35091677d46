// The character error rate of two 20,000-character transcripts (mixed case,
// punctuation, accented, Greek and CJK words) side by side with a bare
// two-row Levenshtein over the same code points, decoded beforehand: the
// rate's normalisation, decoding and bookkeeping should cost little beside
// the quadratic distance (target: within 1.2x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/score.hpp"

namespace {

namespace score = deza_vezi_stt::bench;

constexpr std::size_t kChars = 20000;

const char* const kWords[] = {"The",  "quick", "brown", "fox,",   "jumps", "over",  "l'été", "ÇA",    "straße",
                              "οδός", "ΣΑΣ",   "東京",  "2024",   "well-known", "don't", "naïve", "café.", "and",
                              "a",    "lazy",  "dog!",  "Ünïcödé", "3.5",   "—",     "İstanbul", "résumé"};

std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text of `kChars` characters from the word list; `variant` > 0 changes
// every variant-th word, as a recogniser's mistakes would.
std::string transcript(unsigned variant) {
  std::string out;
  std::uint32_t seed = 12345;
  std::size_t n = 0;
  for (unsigned i = 0;; ++i) {
    seed = seed * 1103515245U + 12345U;
    std::string word = kWords[(seed >> 16) % std::size(kWords)];
    if (variant > 0 && i % variant == 0) word = (i % (2 * variant) == 0) ? "uh" : word + "s";
    word += ' ';
    const std::size_t len = code_points(word);
    if (n + len > kChars) break;
    out += word;
    n += len;
  }
  while (n < kChars) {
    out += '.';
    ++n;
  }
  return out;
}

struct Texts {
  std::string reference = transcript(0);
  std::string hypothesis = transcript(7);
  std::u32string reference_points;
  std::u32string hypothesis_points;
  Texts() {
    reference_points = *score::chars_no_space(*score::normalize(reference));
    hypothesis_points = *score::chars_no_space(*score::normalize(hypothesis));
  }
};

const Texts& texts() {
  static const Texts t;
  return t;
}

// The textbook two-row Levenshtein, nothing else.
std::uint32_t bare_levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::uint32_t> prev(b.size() + 1);
  std::vector<std::uint32_t> cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 0; i < a.size(); ++i) {
    cur[0] = static_cast<std::uint32_t>(i + 1);
    for (std::size_t j = 0; j < b.size(); ++j)
      cur[j + 1] = std::min({prev[j + 1] + 1, cur[j] + 1, prev[j] + (a[i] == b[j] ? 0U : 1U)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

void BM_Cer_20k(benchmark::State& state) {
  const Texts& t = texts();
  float rate = 0;
  for (auto _ : state) {
    auto r = score::cer(t.reference, t.hypothesis);
    if (!r) state.SkipWithError(r.error().c_str());
    rate = *r;  // read after the loop, so the call stays
  }
  state.counters["rate"] = rate;
  state.counters["ref_points"] = static_cast<double>(t.reference_points.size());
}

void BM_BareLevenshtein_20k(benchmark::State& state) {
  const Texts& t = texts();
  std::uint32_t d = 0;
  for (auto _ : state) {
    d = bare_levenshtein(t.reference_points, t.hypothesis_points);
    benchmark::DoNotOptimize(d);
  }
  state.counters["rate"] = static_cast<double>(d) / static_cast<double>(t.reference_points.size());
  state.counters["ref_points"] = static_cast<double>(t.reference_points.size());
}

}  // namespace

BENCHMARK(BM_Cer_20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLevenshtein_20k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
