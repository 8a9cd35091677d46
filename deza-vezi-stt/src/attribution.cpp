#include "attribution.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace deza_vezi_stt::attribution {
namespace {

using result::Segment;
using result::Word;

// Index into `turns` of the winning label, or none; labels by first appearance.
const std::string* covering(const std::vector<diarize::Turn>& turns, float t0, float t1) {
  // Few distinct labels: a small list searched linearly.
  struct Sum {
    const std::string* label;
    float total;
  };
  Sum sums[16];
  std::size_t used = 0;
  std::vector<Sum> more;  // only when a job has more than 16 labels
  for (const diarize::Turn& t : turns) {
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

std::string label_or_default(const std::vector<diarize::Turn>& turns, float t0, float t1) {
  const std::string* l = covering(turns, t0, t1);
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
  std::vector<Segment> out;
  out.reserve(segments.size());
  std::vector<const std::string*> labels;
  std::vector<Run> runs;
  std::vector<Run> kept;
  for (Segment& seg : segments) {
    if (seg.words.empty()) {
      seg.speaker = label_or_default(turns, seg.start, seg.end);
      out.push_back(std::move(seg));
      continue;
    }
    const std::vector<Word>& words = seg.words;
    const std::size_t n = words.size();
    labels.assign(n, nullptr);
    const std::string* first_label = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      labels[i] = covering(turns, words[i].start, words[i].end);
      if (labels[i] && !first_label) first_label = labels[i];
    }
    if (!first_label) {
      Segment s;
      s.id = seg.id;
      s.start = seg.start;
      s.end = seg.end;
      s.text = std::move(seg.text);
      s.speaker = label_or_default(turns, seg.start, seg.end);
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
    if (kept.empty()) kept.push_back(Run{label_or_default(turns, words.front().start, words.back().end), 0, n});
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
