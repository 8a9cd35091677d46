// Chunk planning: the cut rules over given segment lists, the segment
// collection over a scripted detector, and the real Silero detector over
// espeak-ng speech with pauses made by sox.
#include "audio.hpp"
#include "toolkit/library.hpp"
#include "vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>

#include "testkit/testkit.hpp"

namespace vad_test {

using deza_vezi_stt::Span;
using deza_vezi_stt::vad::Segment;
namespace vad = deza_vezi_stt::vad;

// Reduces a plan to its start and end times, so that two plans can be compared without their
// sample vectors.
std::vector<std::pair<float, float>> bounds_of(const std::vector<Span>& plan) {
  std::vector<std::pair<float, float>> out;
  for (const auto& s : plan) out.emplace_back(s.start, s.end);
  return out;
}

// Each case lists pause candidates, the duration d and the span cap, with the cuts expected. For
// example, with candidates 100, 250, 310, 590, 650, d 700 and cap 300, the cuts are 250, then 310
// within 550, then 590 within 610. After 590 the 110 s left fit under the cap, so 650 is never
// used.
TEST(SttVadPlan, GreedyCutsTable) {
  struct Case {
    const char* what;
    std::vector<float> candidates;
    float d;
    float cap;
    std::vector<float> cuts;
  };
  // With no candidates the cuts are hard, one cap apart, and only while the rest is still longer
  // than the cap. D 600 stops at 300, because 600 is not past 300 + 300. D 601 needs a second cut
  // at 600.
  const std::vector<Case> cases = {
      {"no speech, D 600", {}, 600.0f, 300.0f, {300.0f}},
      {"no speech, D 601", {}, 601.0f, 300.0f, {300.0f, 600.0f}},
      {"last candidate in each window", {100, 250, 310, 590, 650}, 700.0f, 300.0f, {250.0f, 310.0f, 590.0f}},
      {"candidate exactly at the limit is taken", {300}, 650.0f, 300.0f, {300.0f, 600.0f}},
      {"candidate exactly at prev is skipped", {30, 60}, 100.0f, 30.0f, {30.0f, 60.0f, 90.0f}},
      {"early pause gives a short span", {5}, 70.0f, 30.0f, {5.0f, 35.0f, 65.0f}},
  };
  // The case's description labels any failure, so a broken row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(vad::greedy_cuts(c.candidates, c.d, c.cap), c.cuts) << c.what;
}

TEST(SttVadPlan, PauseMidpointsInSinglePrecision) {
  // Exactly 4800 samples between 16000 and 20800 is 0.29999995 s: no candidate.
  EXPECT_TRUE(vad::pause_midpoints({{0, 16000}, {20800, 30000}}).empty());
  EXPECT_TRUE(vad::pause_midpoints({{0, 16000}, {16000 + 4640, 30000}}).empty());  // 0.29 s
  // 4960 samples of gap is 0.31 s, long enough for one candidate.
  const auto c = vad::pause_midpoints({{0, 16000}, {16000 + 4960, 30000}});          // 0.31 s
  ASSERT_EQ(c.size(), 1u);
  // The midpoint lies between the first segment's end, 16000 / 16000 = 1 s, and the next one's
  // start, 20960 / 16000 = 1.31 s.
  EXPECT_FLOAT_EQ(c[0], (1.0f + 20960.0f / 16000.0f) * 0.5f);
  // Nothing before the first segment or after the last; one per long pause.
  EXPECT_EQ(vad::pause_midpoints({{16000, 32000}}).size(), 0u);
  // The gaps are 15900, 100 and 22000 samples. Only the first and last pass 0.3 s, so the result
  // has two candidates.
  EXPECT_EQ(vad::pause_midpoints({{0, 100}, {16000, 17000}, {17100, 18000}, {40000, 41000}}).size(), 2u);
}

// Each sample holds its own index, so a span's first sample tells the index its cut was truncated
// to.
TEST(SttVadPlan, SpansFollowTruncatedIndices) {
  // 10 s plus 300 extra samples, giving a duration that is not a whole number of seconds.
  std::vector<float> signal(16000 * 10 + 300);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i);
  const float d = static_cast<float>(signal.size()) / 16000.0f;
  // The cut at 2.5 s lands exactly on sample 40000. The cut at 6.00001 s is truncated from its
  // float product with 16000.
  const auto plan = vad::spans_from_cuts(signal, {2.5f, 6.00001f}, d);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].samples.size(), 40000u);
  EXPECT_EQ(plan[1].samples.front(), 40000.0f);
  EXPECT_EQ(plan[1].samples.size(), static_cast<std::size_t>(6.00001f * 16000.0f) - 40000u);
  // The unfed tail lies in the last span, which ends at the signal's end.
  EXPECT_EQ(plan[2].samples.back(), static_cast<float>(signal.size() - 1));
  EXPECT_FLOAT_EQ(plan[2].end, d);
  for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].start, plan[i - 1].end);
}

// A scripted detector: the segments it will hand out, and the calls it saw.
namespace scripted {
// Segments the scripted detector hands out in order; front returns a pointer into this deque.
std::deque<deza_vezi_stt::toolkit::SpeechSegment> waiting;
// Counts destroy_segment calls, to check that every popped segment is released.
int destroyed = 0;
int resets = 0;
std::int32_t empty(deza_vezi_stt::toolkit::VoiceActivityDetector*) { return waiting.empty() ? 1 : 0; }
const deza_vezi_stt::toolkit::SpeechSegment* front(deza_vezi_stt::toolkit::VoiceActivityDetector*) {
  return &waiting.front();
}
void pop(deza_vezi_stt::toolkit::VoiceActivityDetector*) { waiting.pop_front(); }
void destroy_segment(const deza_vezi_stt::toolkit::SpeechSegment*) { ++destroyed; }
void reset(deza_vezi_stt::toolkit::VoiceActivityDetector*) { ++resets; }
void accept(deza_vezi_stt::toolkit::VoiceActivityDetector*, const float*, std::int32_t) {}
void flush(deza_vezi_stt::toolkit::VoiceActivityDetector*) {}
void destroy(deza_vezi_stt::toolkit::VoiceActivityDetector*) {}
// Only the detector entries are filled; the value-initialised table leaves every other function
// null.
deza_vezi_stt::toolkit::Api table() {
  deza_vezi_stt::toolkit::Api a{};
  a.voice_activity_detector_empty = &empty;
  a.voice_activity_detector_front = &front;
  a.voice_activity_detector_pop = &pop;
  a.destroy_speech_segment = &destroy_segment;
  a.voice_activity_detector_reset = &reset;
  a.voice_activity_detector_accept_waveform = &accept;
  a.voice_activity_detector_flush = &flush;
  a.destroy_voice_activity_detector = &destroy;
  return a;
}
}  // namespace scripted

TEST(SttVadPlan, DrainClampsAndDropsEmptySegments) {
  const auto api = scripted::table();
  // The handle is the deque's address, cast; the scripted functions ignore it.
  vad::Detector det(&api, reinterpret_cast<deza_vezi_stt::toolkit::VoiceActivityDetector*>(&scripted::waiting));
  scripted::waiting = {{-50, nullptr, 100}, {200, nullptr, -5}, {900, nullptr, 500}, {2000, nullptr, 10}};
  scripted::destroyed = 0;
  std::vector<Segment> out;
  vad::drain(det, out, 1000);
  // Against a 1000-sample signal, starts and ends are clamped into range. The segment with a
  // negative count and the one starting past the end come out empty and are dropped.
  EXPECT_EQ(out, (std::vector<Segment>{{0, 100}, {900, 1000}}));
  // All four popped segments are destroyed, kept or not.
  EXPECT_EQ(scripted::destroyed, 4);
  EXPECT_TRUE(scripted::waiting.empty());
}

// 4,800,000 samples is exactly 300 s at 16 kHz, the cap. That gives one span without a detector
// reset.
TEST(SttVadPlan, DetectorRunsOnlyPastTheCap) {
  const auto api = scripted::table();
  vad::Detector det(&api, reinterpret_cast<deza_vezi_stt::toolkit::VoiceActivityDetector*>(&scripted::waiting));
  scripted::waiting.clear();
  scripted::resets = 0;
  std::vector<float> signal(4'800'000, 0.0f);
  auto one = vad::chunk_audio(det, signal, 300.0f);
  EXPECT_EQ(scripted::resets, 0);
  EXPECT_EQ(bounds_of(one), (std::vector<std::pair<float, float>>{{0.0f, 300.0f}}));
  // One sample more puts the signal past the cap. The detector is reset and run, finds no speech,
  // and forces a hard cut at 300 s that leaves a one-sample tail.
  signal.push_back(0.0f);
  auto two = vad::chunk_audio(det, signal, 300.0f);
  EXPECT_EQ(scripted::resets, 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].samples.size(), 4'800'000u);
  EXPECT_EQ(two[1].samples.size(), 1u);
}

class SttVadReal : public ::testing::Test {
 protected:
  // The real tests are skipped unless the Silero model and both command-line tools are present.
  void SetUp() override {
    model_ = testkit::source_dir() / "testing/npm/models/silero_vad.onnx";
    if (!std::filesystem::exists(model_)) GTEST_SKIP() << "scripts/deps places silero_vad.onnx";
    for (const char* tool : {"espeak-ng", "sox"})
      if (testkit::run({"sh", "-c", std::string("command -v ") + tool}).status != 0)
        GTEST_SKIP() << tool << " is needed (scripts/deps installs it)";
  }

  // Speech phrases separated by the given pauses, as one 16 kHz signal.
  std::vector<float> speech(const std::vector<std::string>& phrases, double pause_s) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      const auto raw = dir_ / ("p" + std::to_string(i) + ".wav");
      const auto padded = dir_ / ("q" + std::to_string(i) + ".wav");
      // espeak-ng writes the phrase as a wav file.
      EXPECT_EQ(testkit::run({"espeak-ng", "-w", raw.string(), phrases[i]}).status, 0);
      // sox converts the phrase to 16 kHz mono 16-bit and appends pause_s seconds of silence after
      // it.
      EXPECT_EQ(testkit::run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", padded.string(), "pad", "0",
                              std::to_string(pause_s)})
                    .status,
                0);
      parts.push_back(padded.string());
    }
    const auto all = dir_ / "all.wav";
    // sox joins every padded phrase, in order, into the last file named.
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), parts.begin(), parts.end());
    argv.push_back(all.string());
    EXPECT_EQ(testkit::run(argv).status, 0);
    std::ifstream in(all, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Decoding errors are reported but give an empty signal, which the callers assert against.
    auto r = deza_vezi_stt::audio::decode_to_mono_16k(bytes, std::string("wav"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::vector<float>{};
  }

  std::filesystem::path model_;
  testkit::TempDir dir_;
};

TEST_F(SttVadReal, CutsFallInThePauses) {
  auto det = vad::build_vad(model_.string());
  ASSERT_TRUE(det.ok()) << det.error();
  const std::vector<std::string> phrases = {"The quick brown fox jumps over the lazy dog",
                                            "Speech recognition works on short chunks of audio",
                                            "A third sentence closes the recording"};
  const auto signal = speech(phrases, 1.2);
  ASSERT_FALSE(signal.empty());
  const float d = static_cast<float>(signal.size()) / 16000.0f;
  // A cap a little longer than one phrase with its pause: every cut must be a pause.
  const float cap = d / 2.0f;
  const auto plan = vad::chunk_audio(*det, signal, cap);
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan.front().start, 0.0f);
  EXPECT_FLOAT_EQ(plan.back().end, d);
  std::size_t total = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    total += plan[i].samples.size();
    EXPECT_LE(plan[i].end - plan[i].start, cap + 0.001f);
    if (i == 0) continue;
    // The cut lies in silence: the samples around it are quiet.
    const auto at = static_cast<std::size_t>(plan[i].start * 16000.0f);
    float peak = 0.0f;
    for (std::size_t k = at - 1600; k < at + 1600; ++k) peak = std::max(peak, std::abs(signal[k]));
    EXPECT_LT(peak, 0.01f) << "cut at " << plan[i].start;
  }
  // The spans together cover every sample once.
  EXPECT_EQ(total, signal.size());
  // A second plan on the same detector is the same: each plan starts from a reset.
  EXPECT_EQ(bounds_of(vad::chunk_audio(*det, signal, cap)), bounds_of(plan));
}

// 25 s and 100 samples of silence with a 10 s cap. No speech gives no candidates, so the cuts fall
// at 10 s and 20 s, and the last span ends at 400100 / 16000 = 25.00625 s.
TEST_F(SttVadReal, SilencePastTheCapIsCutHard) {
  auto det = vad::build_vad(model_.string());
  ASSERT_TRUE(det.ok()) << det.error();
  std::vector<float> silence(16000 * 25 + 100, 0.0f);
  const auto plan = vad::chunk_audio(*det, silence, 10.0f);
  EXPECT_EQ(bounds_of(plan),
            (std::vector<std::pair<float, float>>{{0.0f, 10.0f}, {10.0f, 20.0f}, {20.0f, 400100.0f / 16000.0f}}));
}

// The error names the model path it could not build from.
TEST(SttVadBuild, MissingModelIsNamed) {
  auto det = vad::build_vad("/nonexistent/dir/silero_vad.onnx");
  ASSERT_FALSE(det.ok());
  EXPECT_EQ(det.error(), "create Silero VAD from /nonexistent/dir/silero_vad.onnx");
}

}  // namespace vad_test
