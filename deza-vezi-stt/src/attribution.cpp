#include "attribution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace deza_vezi_stt::attribution {
namespace {

using result::Segment;
using result::Word;

// Turns sorted by start (the diarizer's order) let a span skip the turns that
// cannot reach it: those whose ends, up to them, all lie at or before its
// start, and those starting at or after its end. The rest are visited in the
// same order as a full scan, so the sums and ties come out the same.
class TurnIndex {
 public:
  explicit TurnIndex(const std::vector<diarize::Turn>& turns) {
    sorted_ = true;
    max_end_.reserve(turns.size());
    float running = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < turns.size() && sorted_; ++i) {
      const diarize::Turn& t = turns[i];
      if (std::isnan(t.start) || std::isnan(t.end) || (i > 0 && t.start < turns[i - 1].start)) sorted_ = false;
      running = std::max(running, t.end);
      max_end_.push_back(running);
    }
    if (!sorted_) max_end_.clear();
  }

  // The turns worth visiting for (t0, t1): [first, last).
  std::pair<std::size_t, std::size_t> range(const std::vector<diarize::Turn>& turns, float t0, float t1) const {
    if (!sorted_ || std::isnan(t0) || std::isnan(t1)) return {0, turns.size()};
    const auto first = static_cast<std::size_t>(
        std::partition_point(max_end_.begin(), max_end_.end(), [t0](float e) { return e <= t0; }) - max_end_.begin());
    const auto last = static_cast<std::size_t>(
        std::partition_point(turns.begin(), turns.end(), [t1](const diarize::Turn& t) { return t.start < t1; }) -
        turns.begin());
    return {first, std::max(first, last)};
  }

 private:
  bool sorted_ = false;
  std::vector<float> max_end_;
};

// The winning label, or none; labels by first appearance.
const std::string* covering(const std::vector<diarize::Turn>& turns, float t0, float t1,
                            const TurnIndex* index = nullptr) {
  // Few distinct labels: a small list searched linearly.
  struct Sum {
    const std::string* label;
    float total;
  };
  Sum sums[16];
  std::size_t used = 0;
  std::vector<Sum> more;  // only when a job has more than 16 labels
  const auto [first, last] = index ? index->range(turns, t0, t1) : std::pair<std::size_t, std::size_t>{0, turns.size()};
  for (std::size_t k = first; k < last; ++k) {
    const diarize::Turn& t = turns[k];
    // fmin/fmax pass over a bound that is not a number.
    const float overlap = std::fmin(t.end, t1) - std::fmax(t.start, t0);
    if (!(overlap > 0.0f)) continue;
    bool found = false;
    for (std::size_t i = 0; i < used && !found; ++i) {
      if (*sums[i].label == t.label) {
        sums[i].total += overlap;
        found = true;
      }
    }
    for (std::size_t i = 0; i < more.size() && !found; ++i) {
      if (*more[i].label == t.label) {
        more[i].total += overlap;
        found = true;
      }
    }
    if (found) continue;
    if (used < std::size(sums)) sums[used++] = Sum{&t.label, overlap};
    else more.push_back(Sum{&t.label, overlap});
  }
  const Sum* best = nullptr;
  for (std::size_t i = 0; i < used; ++i)
    if (!best || sums[i].total > best->total) best = &sums[i];
  for (const Sum& s : more)
    if (!best || s.total > best->total) best = &s;
  return best ? best->label : nullptr;
}

std::string label_or_default(const std::vector<diarize::Turn>& turns, float t0, float t1, const TurnIndex& index) {
  const std::string* l = covering(turns, t0, t1, &index);
  return l ? *l : std::string(kDefaultLabel);
}

}  // namespace

std::optional<std::string> covering_label(const std::vector<diarize::Turn>& turns, float t0, float t1) {
  const std::string* l = covering(turns, t0, t1);
  if (!l) return std::nullopt;
  return *l;
}

std::vector<std::optional<std::string>> word_labels(const std::vector<diarize::Turn>& turns,
                                                    const std::vector<Word>& words) {
  std::vector<std::optional<std::string>> out;
  out.reserve(words.size());
  for (const Word& w : words) out.push_back(covering_label(turns, w.start, w.end));
  return out;
}

std::vector<Segment> attribute(std::vector<Segment> segments, const std::vector<diarize::Turn>& turns) {
  const TurnIndex index(turns);
  std::vector<Segment> out;
  out.reserve(segments.size());
  std::vector<const std::string*> labels;
  std::vector<Run> runs;
  std::vector<Run> kept;
  for (Segment& seg : segments) {
    if (seg.words.empty()) {
      seg.speaker = label_or_default(turns, seg.start, seg.end, index);
      out.push_back(std::move(seg));
      continue;
    }
    const std::vector<Word>& words = seg.words;
    const std::size_t n = words.size();
    labels.assign(n, nullptr);
    const std::string* first_label = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      labels[i] = covering(turns, words[i].start, words[i].end, &index);
      if (labels[i] && !first_label) first_label = labels[i];
    }
    if (!first_label) {
      Segment s;
      s.id = seg.id;
      s.start = seg.start;
      s.end = seg.end;
      s.text = std::move(seg.text);
      s.speaker = label_or_default(turns, seg.start, seg.end, index);
      out.push_back(std::move(s));
      continue;
    }
    // Gaps take the label before them; leading gaps the first label found.
    const std::string* last = first_label;
    for (std::size_t i = 0; i < n; ++i) {
      if (labels[i]) last = labels[i];
      else labels[i] = last;
    }
    runs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!runs.empty() && runs.back().label == *labels[i]) runs.back().end = i + 1;
      else runs.push_back(Run{*labels[i], i, i + 1});
    }
    // Smoothing: short runs join a neighbour.
    kept.clear();
    std::optional<std::size_t> pending_start;
    for (Run& r : runs) {
      const float len = words[r.end - 1].end - words[r.start].start;
      const bool short_run = len < kShortRun;  // NaN is not short
      if (kept.empty()) {
        if (short_run) {
          if (!pending_start) pending_start = r.start;
          continue;
        }
        if (pending_start) r.start = *pending_start;
        kept.push_back(std::move(r));
      } else if (short_run || kept.back().label == r.label) {
        kept.back().end = r.end;
      } else {
        kept.push_back(std::move(r));
      }
    }
    if (kept.empty()) kept.push_back(Run{label_or_default(turns, words.front().start, words.back().end, index), 0, n});
    for (Run& r : kept) {
      Segment s = Segment::from_words(words.data() + r.start, words.data() + r.end);
      s.speaker = std::move(r.label);
      out.push_back(std::move(s));
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = i;
  return out;
}

}  // namespace deza_vezi_stt::attribution
