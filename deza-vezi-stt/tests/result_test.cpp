// The result record: segments from one chunk's tokens, segments from words,
// the assembly of a job's result and its two encodings.
#include "result/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "result/value.hpp"

#include "support.hpp"

namespace result_test {

namespace {
namespace stt_result_test {

using deza_vezi_stt::Recognized;
using deza_vezi_stt::diarize::Turn;
using namespace deza_vezi_stt::result;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A token that starts with this mark starts a new word; a token without it is glued onto the
// previous word.
const std::string M = "\xE2\x96\x81";  // U+2581

struct WantSeg {
  std::string text;
  float start;
  float end;
  std::vector<std::string> words;
};

// segments_for_span leaves every id at 0 and sets no speaker, so both are checked on each segment,
// along with the texts and times.
void expect_segments(const std::vector<Segment>& got, const std::vector<WantSeg>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, 0u) << name;
    EXPECT_EQ(got[i].text, want[i].text) << name;
    EXPECT_FLOAT_EQ(got[i].start, want[i].start) << name;
    EXPECT_FLOAT_EQ(got[i].end, want[i].end) << name;
    std::vector<std::string> words;
    for (const Word& w : got[i].words) words.push_back(w.text);
    EXPECT_EQ(words, want[i].words) << name;
    EXPECT_FALSE(got[i].speaker) << name;
  }
}

// A token's length is the gap to the next token, and the last token's length is min(0.5 s, time
// left in the span): 0.9 s in a 1.2 s span gets 0.3, and 0.8 s in a 2 s span gets 0.5, ending at
// 1.3. Given durations replace the gaps, as in 5 + 2 + 2.5 = 9.5. Untimed text is trimmed and its
// bounds are rounded to the millisecond, so 1.23449 becomes 1.234.
TEST(SttResultSegments, FromOneChunk) {
  struct Case {
    std::string name;
    Recognized r;
    float s, e;
    std::vector<WantSeg> want;
  } cases[] = {
      {"one sentence, lengths from the gaps",
       {"Hello, world.", {M + "Hello", ",", M + "world", "."}, {0.0f, 0.4f, 0.5f, 0.9f}, {}},
       10.0f, 11.2f, {{"Hello, world.", 10.0f, 11.2f, {"Hello,", "world."}}}},
      {"two sentences",
       {"Yes. No.", {M + "Yes", ".", M + "No", "."}, {0.1f, 0.3f, 0.6f, 0.8f}, {}},
       0.0f, 2.0f, {{"Yes.", 0.1f, 0.6f, {"Yes."}}, {"No.", 0.6f, 1.3f, {"No."}}}},
      {"question and exclamation close, ellipsis and semicolon do not",
       {"", {" a?", " b!", " c…", " d;", " e"}, {0.1f, 1.0f, 2.0f, 3.0f, 4.0f}, {}},
       0.0f, 10.0f, {{"a?", 0.1f, 0.6f, {"a?"}}, {"b!", 1.0f, 1.5f, {"b!"}}, {"c… d; e", 2.0f, 4.5f, {"c…", "d;", "e"}}}},
      {"the last token's length is capped at half a second",
       {"", {" late"}, {3.0f}, {}}, 0.0f, 10.0f, {{"late", 3.0f, 3.5f, {"late"}}}},
      {"the engine's own durations are used as given",
       {"", {" x", " y"}, {1.0f, 2.0f}, {0.9f, 2.5f}}, 5.0f, 20.0f, {{"x y", 6.0f, 9.5f, {"x", "y"}}}},
      {"tags are dropped, a lone < is kept",
       {"", {"<|fr|>", "<unk>", M + "Bon", "<", M + "jour"}, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f}, {}},
       0.0f, 1.0f, {{"Bon< jour", 0.2f, 0.9f, {"Bon<", "jour"}}}},
      {"a first token without a mark starts a word; later ones glue on",
       {"", {"ab", "cd", " ef", "gh"}, {0.1f, 0.2f, 0.3f, 0.4f}, {}},
       0.0f, 1.0f, {{"abcd efgh", 0.1f, 0.9f, {"abcd", "efgh"}}}},
      {"a token that is only U+2581 makes an empty word",
       {"", {M + "a", M, M + "b"}, {0.1f, 0.2f, 0.3f}, {}},
       0.0f, 1.0f, {{"a  b", 0.1f, 0.8f, {"a", "", "b"}}}},
      {"an empty word at the edges leaves no blank there",
       {"", {M, M + "a", M}, {0.1f, 0.2f, 0.3f}, {}}, 0.0f, 1.0f, {{"a", 0.1f, 0.8f, {"", "a", ""}}}},
      {"all timestamps zero: one untimed segment",
       {"  whole text \n", {" a", " b"}, {0.0f, 0.0f}, {}}, 1.23449f, 2.0006f, {{"whole text", 1.234f, 2.001f, {}}}},
      {"no timestamps: one untimed segment", {"hi", {" hi"}, {}, {}}, 0.0f, 1.0f, {{"hi", 0.0f, 1.0f, {}}}},
      {"untimed blank text: nothing", {" \t ", {}, {}, {}}, 0.0f, 1.0f, {}},
      {"timed without tokens: nothing", {"x", {}, {0.5f}, {}}, 0.0f, 1.0f, {}},
      {"more tokens than timestamps start at 0",
       {"", {" a", " b"}, {0.5f}, {}}, 0.0f, 1.0f, {{"a b", 0.5f, 0.0f, {"a", "b"}}}},
  };
  for (const Case& c : cases) expect_segments(segments_for_span(c.r, c.s, c.e), c.want, c.name);
}

// Word times are the span start plus the token times, compared exactly, so they are not rounded to
// milliseconds.
TEST(SttResultSegments, WordsAreShiftedNotRounded) {
  Recognized r{"", {M + "Hello", ",", M + "world", "."}, {0.0f, 0.4f, 0.5f, 0.9f}, {}};
  auto segs = segments_for_span(r, 10.0f, 11.2f);
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_EQ(segs[0].words.size(), 2u);
  EXPECT_EQ(segs[0].words[0].start, 10.0f);
  EXPECT_EQ(segs[0].words[0].end, 10.0f + 0.5f);
  EXPECT_EQ(segs[0].words[1].start, 10.0f + 0.5f);
  EXPECT_EQ(segs[0].words[1].end, 10.0f + (0.9f + 0.3f));
}

TEST(SttResultSegments, OddTimesNeverBreakTheBuild) {
  // NaN and infinite times go through; lengths that are not numbers stay so.
  Recognized r{"", {" a", " b.", " c"}, {kNaN, 0.5f, std::numeric_limits<float>::infinity()}, {}};
  auto segs = segments_for_span(r, 0.0f, 1.0f);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "a b.");
  EXPECT_TRUE(std::isnan(segs[0].start));
  EXPECT_EQ(segs[1].text, "c");
}

TEST(SttResultSegments, FromWordsAndPush) {
  // The texts are joined with single spaces and then trimmed, the bounds are rounded to the
  // millisecond (1.00049 becomes 1.0 and 3.0005 becomes 3.001), and the words are not kept.
  std::vector<Word> words{{" a ", 1.00049f, 2.0f}, {"", 2.0f, 2.5f}, {"b", 2.5f, 3.0005f}};
  Segment s = Segment::from_words(words);
  EXPECT_EQ(s.text, "a   b");  // " a " + " " + "" + " " + "b", trimmed
  EXPECT_FLOAT_EQ(s.start, 1.0f);
  EXPECT_FLOAT_EQ(s.end, 3.001f);
  EXPECT_TRUE(s.words.empty());
  EXPECT_EQ(s.id, 0u);

  std::vector<Segment> segs;
  std::vector<Word> pending;
  // Pushing an empty pending list adds nothing; otherwise the pending words are shifted by the
  // offset (0.25 + 5 = 5.25), turned into a segment, and the list is cleared.
  push_segment(segs, pending, 5.0f);
  EXPECT_TRUE(segs.empty());
  pending = {{"x", 0.25f, 0.5f}};
  push_segment(segs, pending, 5.0f);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].words[0].start, 5.25f);
  EXPECT_EQ(segs[0].start, 5.25f);
}

TEST(SttResultRounding, HalvesAwayFromZero) {
  // Halves round away from zero, so 0.0005 becomes 0.001; negatives follow std::round, and NaN
  // stays NaN.
  EXPECT_EQ(round_ms(12.3456f), 12.346f);
  EXPECT_EQ(round_ms(-0.0015f), std::round(-0.0015f * 1000.0f) / 1000.0f);
  EXPECT_EQ(round_ms(0.0005f), 0.001f);
  EXPECT_TRUE(std::isnan(round_ms(kNaN)));
}

// Shorthand for the shared seg helper with id 0.
Segment seg(std::string text, float s, float e, std::vector<Word> words = {}) {
  return stt_test_support::seg(0, std::move(text), s, e, std::move(words));
}

TEST(SttResultCompose, WithoutTurns) {
  // Without turns, the text is the joined segment texts, the duration is the largest end that is a
  // number, the words are dropped and there is no speakers list.
  auto v = compose_verbose_json({seg("a", 0.0f, 1.0f, {{"a", 0.0f, 1.0f}}), seg("b", 1.0f, kNaN)}, {},
                                std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(v.text, "a b");
  EXPECT_FALSE(v.language);
  EXPECT_EQ(v.duration, 1.0f);  // NaN ends are ignored
  EXPECT_FALSE(v.speakers);
  for (const Segment& s : v.segments) EXPECT_TRUE(s.words.empty());

  auto empty = compose_verbose_json({}, {}, std::nullopt, std::string("fr"), std::nullopt);
  // The text encoding is indented by two spaces, writes an absent duration as null and omits the
  // speakers key when there is no list.
  EXPECT_EQ(to_text(empty), "{\n  \"text\": \"\",\n  \"language\": \"fr\",\n  \"duration\": null,\n  \"segments\": []\n}");

  // Given text replaces the joined text, and a given duration is rounded to the millisecond.
  auto given = compose_verbose_json({seg("a", 0.0f, 1.0f)}, {}, std::string("given"), std::nullopt, 12.3456f);
  EXPECT_EQ(given.text, "given");
  EXPECT_EQ(*given.duration, 12.346f);
}

TEST(SttResultCompose, WithTurns) {
  std::vector<Turn> turns{{0.0f, 5.0f, "SPEAKER_10"}, {5.0f, 10.0f, "SPEAKER_02"}};
  // "a b" splits at the 5 s turn boundary into three segments; the speakers list is sorted, so
  // SPEAKER_02 comes before SPEAKER_10; the words are left out of the text encoding.
  auto v = compose_verbose_json(
      {seg("a b", 1.0f, 8.0f, {{"a", 1.0f, 2.0f}, {"b", 6.0f, 7.0f}}), seg("c", 6.0f, 9.0f)}, turns,
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(v.speakers);
  EXPECT_EQ(*v.speakers, (std::vector<std::string>{"SPEAKER_02", "SPEAKER_10"}));
  ASSERT_EQ(v.segments.size(), 3u);
  EXPECT_EQ(v.text, "a b c");
  EXPECT_EQ(v.duration, 9.0f);
  const std::string text = to_text(v);
  EXPECT_EQ(text.find("\"words\""), std::string::npos);
  EXPECT_NE(text.find("\"speakers\": [\n    \"SPEAKER_02\",\n    \"SPEAKER_10\"\n  ]\n}"), std::string::npos);
}

TEST(SttResultEncoding, TextAndValueTree) {
  VerboseJson v;
  v.text = "x";
  v.duration = round_ms(12.3456f);
  // NaN and infinite times are both encoded as null.
  Segment s = seg("x", 1.2f, kNaN, {{"x", 1.2f, std::numeric_limits<float>::infinity()}});
  s.speaker = "SPEAKER_00";
  v.segments.push_back(s);
  // An empty speakers list is still written, as [], unlike an absent one.
  v.speakers = std::vector<std::string>{};
  EXPECT_EQ(to_text(v), R"({
  "text": "x",
  "language": null,
  "duration": 12.346,
  "segments": [
    {
      "id": 0,
      "start": 1.2,
      "end": null,
      "text": "x",
      "speaker": "SPEAKER_00",
      "words": [
        {
          "text": "x",
          "start": 1.2,
          "end": null
        }
      ]
    }
  ],
  "speakers": []
})");
  // The value tree holds the floats widened to double, so 1.2f dumps as 1.2000000476837158, while
  // the text encoding writes the short form 1.2.
  EXPECT_EQ(to_value(v).dump(),
            R"({"text":"x","language":null,"duration":12.345999717712402,"segments":[{"id":0,"start":1.2000000476837158,)"
            R"("end":null,"text":"x","speaker":"SPEAKER_00","words":[{"text":"x","start":1.2000000476837158,"end":null}]}],)"
            R"("speakers":[]})");
}

}  // namespace stt_result_test
}  // namespace

}  // namespace result_test
