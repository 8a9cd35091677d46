// The pipeline's read operations on a stored job.
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include "result/record.hpp"

#include "support.hpp"

namespace pipeline_test {

namespace {
namespace stt_pipeline_test {

using deza_vezi_stt::job::Chunk;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::result::Segment;
using deza_vezi_stt::result::Word;
namespace pl = deza_vezi_stt::pipeline;

using stt_test_support::seg;

// A stored chunk built from its bounds and segments; it is marked done unless told otherwise.
Chunk chunk(std::uint64_t index, float s, float e, std::vector<Segment> segs, bool done = true) {
  Chunk c;
  c.index = index;
  c.start_s = s;
  c.end_s = e;
  c.done = done;
  c.segments = std::move(segs);
  return c;
}

TEST(SttPipelineRead, SegmentsAndText) {
  // Chunk 1 is an undone chunk with no segments, and chunk 2's segment has the stray id 5.
  std::vector<Chunk> chunks{chunk(0, 0.0f, 10.0f, {seg(0, "One.", 0.0f, 1.0f), seg(0, " two ", 2.0f, 3.0f)}),
                            chunk(1, 10.0f, 20.0f, {}, false),
                            chunk(2, 20.0f, 30.0f, {seg(5, "Three.", 21.0f, 22.0f)})};
  // Segments are taken chunk by chunk in order and renumbered from 0, so the stored id 5 ends up
  // as 2.
  auto segs = pl::finalize_segments(chunks);
  ASSERT_EQ(segs.size(), 3u);
  for (std::size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(segs[i].id, i);
  EXPECT_EQ(segs[2].text, "Three.");
  // The join is "One." + " " + " two " + " " + "Three.", with a single space between texts.
  EXPECT_EQ(pl::join_text(segs), "One.  two  Three.");  // no trimming
  EXPECT_EQ(pl::join_text({}), "");
  Job j;
  j.chunks = chunks;
  // The partial transcript is the same join, taken from the job's chunks.
  EXPECT_EQ(pl::partial_transcript(j), "One.  two  Three.");
}

TEST(SttPipelineRead, ResultForAStoredJob) {
  Job j;
  j.chunks = {chunk(0, 0.0f, 10.0f, {seg(0, "Hello there.", 1.0f, 3.0f, {{"Hello", 1.0f, 2.0f}, {"there.", 6.0f, 7.0f}})})};
  j.transcript_text = "Hello there.";
  j.detected_language = "en";
  // The duration is rounded to the millisecond, so 10.0004 becomes 10.0.
  j.audio_duration_s = 10.0004f;
  auto plain = pl::result_for(j);
  EXPECT_EQ(plain.text, "Hello there.");
  EXPECT_EQ(plain.language, "en");
  EXPECT_EQ(plain.duration, 10.0f);
  EXPECT_FALSE(plain.speakers);
  ASSERT_EQ(plain.segments.size(), 1u);
  // With no stored turns, the words are dropped from the segments.
  EXPECT_TRUE(plain.segments[0].words.empty());
  // The result the pipeline returned is the same composition of the same parts.
  EXPECT_EQ(deza_vezi_stt::result::to_text(plain),
            deza_vezi_stt::result::to_text(deza_vezi_stt::result::compose_verbose_json(
                pl::finalize_segments(j.chunks), {}, std::string("Hello there."), std::string("en"), 10.0004f)));

  // With stored turns the attribution runs again on the stored words.
  j.diarization = {{0.0f, 5.0f, "SPEAKER_00"}, {5.0f, 10.0f, "SPEAKER_01"}};
  // The turns split at 5 s, so "Hello" (1-2 s) and "there." (6-7 s) fall to different speakers and
  // the segment splits in two.
  auto labelled = pl::result_for(j);
  ASSERT_TRUE(labelled.speakers);
  EXPECT_EQ(*labelled.speakers, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01"}));
  ASSERT_EQ(labelled.segments.size(), 2u);
  EXPECT_EQ(labelled.segments[1].text, "there.");
}

TEST(SttPipelineRead, PlanMatches) {
  std::vector<Chunk> stored{chunk(0, 0.0f, 30.0f, {}), chunk(1, 30.0f, 45.0f, {})};
  // Bounds within 1 ms match, so 30.0009 and 44.9991 pass while 30.002 fails; a different chunk
  // count fails; an empty plan never matches; and NaN bounds never match, even against NaN.
  EXPECT_TRUE(pl::plan_matches(stored, {{0.0f, 30.0f}, {30.0009f, 44.9991f}}));
  EXPECT_FALSE(pl::plan_matches(stored, {{0.0f, 30.0f}, {30.002f, 45.0f}}));
  EXPECT_FALSE(pl::plan_matches(stored, {{0.0f, 45.0f}}));
  EXPECT_FALSE(pl::plan_matches({}, {}));
  EXPECT_FALSE(pl::plan_matches({chunk(0, std::nanf(""), 1.0f, {})}, {{std::nanf(""), 1.0f}}));
}

TEST(SttPipelineRead, ReportedLanguage) {
  // A detected language always wins; without one, the recognizer's language is reported unless it
  // is "auto", and an empty one passes through as it is.
  EXPECT_EQ(pl::reported_language(std::string("de"), "auto"), "de");
  EXPECT_EQ(pl::reported_language(std::string("de"), "fr"), "de");
  EXPECT_EQ(pl::reported_language(std::nullopt, "auto"), std::nullopt);
  EXPECT_EQ(pl::reported_language(std::nullopt, "fr"), "fr");
  EXPECT_EQ(pl::reported_language(std::nullopt, ""), "");
}

}  // namespace stt_pipeline_test
}  // namespace

}  // namespace pipeline_test
