// Speaker attribution: the covering label, word labels, splitting at speaker
// changes with the half-second smoothing, and ids renumbered from 0.
#include "attribution.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "support.hpp"

namespace attribution_test {

namespace {
namespace stt_attribution_test {

using deza_vezi_stt::diarize::Turn;
using deza_vezi_stt::result::Segment;
using deza_vezi_stt::result::Word;
namespace at = deza_vezi_stt::attribution;

// Stands for bounds and lengths that are not numbers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using stt_test_support::seg;

// The expected form of one output segment: its speaker, joined text and bounds.
struct Out {
  std::string speaker;
  std::string text;
  float start;
  float end;
};

// covering_label returns the turn with the most overlap, and on a tie the one first in list order.
TEST(SttAttributionCovering, LongestOverlapFirstMetWinsTies) {
  const std::vector<Turn> turns{{0.0f, 2.0f, "A"}, {1.0f, 3.0f, "B"}, {3.0f, 4.0f, "A"}};
  EXPECT_EQ(at::covering_label(turns, 0.0f, 4.0f), "A");   // A 3 s, B 2 s
  EXPECT_EQ(at::covering_label(turns, 1.0f, 3.0f), "B");   // A 1 s, B 2 s
  EXPECT_EQ(at::covering_label(turns, 1.5f, 2.5f), "B");   // A 0.5 s, B 1 s
  EXPECT_EQ(at::covering_label({{0.0f, 2.0f, "A"}, {2.0f, 3.0f, "B"}}, 1.5f, 2.5f), "A");  // a tie: first met
  EXPECT_EQ(at::covering_label({{2.0f, 3.0f, "B"}, {0.0f, 2.0f, "A"}}, 1.5f, 2.5f), "B");
  EXPECT_EQ(at::covering_label(turns, 5.0f, 6.0f), std::nullopt);
  EXPECT_EQ(at::covering_label(turns, 2.0f, 2.0f), std::nullopt);  // an empty span overlaps nothing
  EXPECT_EQ(at::covering_label(turns, 3.0f, 1.0f), std::nullopt);  // ends before it starts
  // A bound that is not a number leaves the turn's own bound in force.
  EXPECT_EQ(at::covering_label(turns, kNaN, 1.0f), "A");
  // Turn bounds that are not numbers leave the span's bounds in force, so the whole span counts as
  // overlap.
  EXPECT_EQ(at::covering_label({{kNaN, kNaN, "A"}}, 0.0f, 1.0f), "A");
  // Turns that end before they start cover nothing.
  EXPECT_EQ(at::covering_label({{5.0f, 1.0f, "X"}}, 0.0f, 10.0f), std::nullopt);
  // One label per word; a word outside every turn gets nullopt.
  auto labels = at::word_labels(turns, {{"a", 0.0f, 0.5f}, {"b", 9.0f, 9.5f}});
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"A", std::nullopt}));
}

// Each case lists the turns, the input segments and the expected outputs in order.
TEST(SttAttributionAttribute, Cases) {
  struct Case {
    std::string name;
    std::vector<Turn> turns;
    std::vector<Segment> in;
    std::vector<Out> want;
  } cases[] = {
      {"one turn over a segment with words",
       {{0.0f, 10.0f, "SPEAKER_01"}},
       {seg(4, "x", 1.0f, 3.0f, {{"Hi", 1.0004f, 1.5f}, {"there.", 1.6f, 2.9996f}})},
       {{"SPEAKER_01", "Hi there.", 1.0f, 3.0f}}},
      {"words outside every turn keep the segment's text and times",
       {{20.0f, 30.0f, "SPEAKER_03"}},
       {seg(0, "orig text", 1.0f, 3.0f, {{"a", 1.0f, 2.0f}, {"b", 2.0f, 3.0f}})},
       {{"SPEAKER_00", "orig text", 1.0f, 3.0f}}},
      {"words outside every turn, the segment's span covered",
       {{2.2f, 2.8f, "SPEAKER_03"}},
       {seg(0, "orig", 1.0f, 3.0f, {{"a", 1.0f, 2.0f}, {"b", 2.9f, 3.0f}})},
       {{"SPEAKER_03", "orig", 1.0f, 3.0f}}},
      {"a change of speaker splits at the word",
       {{0.0f, 5.0f, "A"}, {5.0f, 10.0f, "B"}},
       {seg(0, "x", 1.0f, 8.0f, {{"w1", 1.0f, 2.0f}, {"w2", 2.0f, 3.0f}, {"w3", 6.0f, 7.0f}, {"w4", 7.0f, 8.0f}})},
       {{"A", "w1 w2", 1.0f, 3.0f}, {"B", "w3 w4", 6.0f, 8.0f}}},
      {"a short run between two long ones joins the first",
       {{0.0f, 2.0f, "A"}, {2.0f, 2.2f, "B"}, {2.2f, 5.0f, "A"}},
       {seg(0, "x", 0.0f, 5.0f, {{"a1", 0.0f, 1.0f}, {"b", 2.0f, 2.2f}, {"a2", 2.2f, 4.0f}})},
       {{"A", "a1 b a2", 0.0f, 4.0f}}},
      {"a short run that starts the segment joins the next",
       {{0.0f, 0.3f, "B"}, {0.3f, 5.0f, "A"}},
       {seg(0, "x", 0.0f, 5.0f, {{"b", 0.0f, 0.3f}, {"a1", 0.3f, 2.0f}, {"a2", 2.0f, 4.0f}})},
       {{"A", "b a1 a2", 0.0f, 4.0f}}},
      {"a short run after a change takes the previous speaker",
       {{0.0f, 2.0f, "A"}, {2.0f, 4.0f, "B"}, {4.0f, 4.2f, "C"}},
       {seg(0, "x", 0.0f, 5.0f, {{"a", 0.0f, 2.0f}, {"b", 2.0f, 4.0f}, {"c", 4.0f, 4.2f}})},
       {{"A", "a", 0.0f, 2.0f}, {"B", "b c", 2.0f, 4.2f}}},
      {"every run short: one segment labelled by the whole span",
       {{0.0f, 0.2f, "A"}, {0.2f, 1.0f, "B"}},
       {seg(0, "x", 0.0f, 1.0f, {{"a", 0.0f, 0.2f}, {"b", 0.2f, 0.45f}})},
       {{"B", "a b", 0.0f, 0.45f}}},
      {"unlabelled words take the label before them, leading ones the first found",
       {{1.0f, 2.0f, "A"}, {5.0f, 7.0f, "B"}},
       {seg(0, "x", 0.0f, 8.0f,
            {{"u0", 0.0f, 0.9f}, {"a", 1.0f, 2.0f}, {"u1", 2.5f, 3.5f}, {"b", 5.0f, 7.0f}, {"u2", 7.5f, 8.0f}})},
       {{"A", "u0 a u1", 0.0f, 3.5f}, {"B", "b u2", 5.0f, 8.0f}}},
      {"a segment without words is labelled as it is",
       {{0.0f, 1.0f, "A"}, {1.0f, 9.0f, "B"}},
       {seg(7, "kept", 0.5f, 3.0f)},
       {{"B", "kept", 0.5f, 3.0f}}},
      {"a run whose length is not a number is not short",
       {{0.0f, 1.0f, "A"}, {1.0f, 9.0f, "B"}},
       {seg(0, "x", 0.0f, 9.0f, {{"a", 0.0f, 1.0f}, {"n", 2.0f, kNaN}, {"b", 3.0f, 9.0f}})},
       {{"A", "a", 0.0f, 1.0f}, {"B", "n b", 2.0f, 9.0f}}},
  };
  // c.name is streamed into every failure so the failing case can be identified.
  for (const Case& c : cases) {
    auto out = at::attribute(c.in, c.turns);
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Output ids run from 0 in output order, whatever the input ids were.
      EXPECT_EQ(out[i].id, i) << c.name;
      EXPECT_EQ(out[i].speaker, c.want[i].speaker) << c.name;
      EXPECT_EQ(out[i].text, c.want[i].text) << c.name;
      EXPECT_FLOAT_EQ(out[i].start, c.want[i].start) << c.name;
      EXPECT_FLOAT_EQ(out[i].end, c.want[i].end) << c.name;
      // Attributed segments carry no word list.
      EXPECT_TRUE(out[i].words.empty()) << c.name;
    }
  }
}

// Inputs with ids 9, 3 and 42: the middle segment splits where A changes to B, giving four
// outputs. The last segment, at 8 to 9 s, lies in B's turn.
TEST(SttAttributionAttribute, IdsRenumberedAcrossSegments) {
  const std::vector<Turn> turns{{0.0f, 5.0f, "A"}, {5.0f, 10.0f, "B"}};
  std::vector<Segment> in{seg(9, "p", 0.0f, 1.0f), seg(3, "q", 1.0f, 8.0f, {{"x", 1.0f, 3.0f}, {"y", 6.0f, 8.0f}}),
                          seg(42, "r", 8.0f, 9.0f)};
  auto out = at::attribute(in, turns);
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, i);
  EXPECT_EQ(out[3].speaker, "B");
}

// Sorted turns take a shortcut past the turns that cannot reach a word; the
// labels must be exactly those of a full scan (forced here by an unsorted
// turn that overlaps nothing), overlapping turns and ties included.
TEST(SttAttributionAttribute, SortedShortcutMatchesAFullScan) {
  // A fixed seed makes every round repeat exactly.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> len(0.05f, 3.0f);
  for (int round = 0; round < 20; ++round) {
    std::vector<Turn> turns;
    float t = 0.0f;
    for (int i = 0; i < 300; ++i) {
      // One step in three adds nothing, giving equal starts; otherwise the start moves on by half
      // a random length.
      t += len(rng) * (rng() % 3 == 0 ? 0.0f : 0.5f);  // equal starts now and then
      // One turn in ten is made twenty times longer, so it overlaps many later turns. Labels come
      // from four speakers.
      turns.push_back({t, t + len(rng) * (rng() % 10 == 0 ? 20.0f : 1.0f), "SPEAKER_0" + std::to_string(rng() % 4)});
    }
    std::vector<Segment> segs;
    float w = 0.0f;
    // Sixty segments of eight back-to-back words, with word times carrying on across segments.
    for (int i = 0; i < 60; ++i) {
      std::vector<Word> words;
      for (int k = 0; k < 8; ++k) {
        const float d = len(rng) * 0.3f;
        words.push_back({"w", w, w + d});
        w += d;
      }
      segs.push_back(seg(static_cast<std::uint64_t>(i), "s", words.front().start, words.back().end, words));
    }
    // Placed first, this turn makes the list unsorted, and at 1e9 s it overlaps no word. Only the
    // scan path can change, not the labels.
    std::vector<Turn> unsorted{{1e9f, 1e9f, "NOBODY"}};
    unsorted.insert(unsorted.end(), turns.begin(), turns.end());
    const auto fast = at::attribute(segs, turns);
    const auto full = at::attribute(segs, unsorted);
    ASSERT_EQ(fast.size(), full.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].speaker, full[i].speaker);
      // Exact float comparison: both paths must give identical bounds.
      EXPECT_EQ(fast[i].start, full[i].start);
      EXPECT_EQ(fast[i].end, full[i].end);
    }
  }
}

}  // namespace stt_attribution_test
}  // namespace

}  // namespace attribution_test
