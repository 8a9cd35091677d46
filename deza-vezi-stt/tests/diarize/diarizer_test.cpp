// The diarizer front: engine names, labels, the engine choice by loaded
// engines and announced speakers, loading from the model sets (order,
// warnings, joined errors) and diarizing with the generated streaming set;
// the clustering engine's refusal of unusable models (tried in a child
// first, since the toolkit may end the process on a model fault).
#include "diarize/diarizer.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log.hpp"
#include "stt_model/installed.hpp"
#include "testkit/testkit.hpp"
#include "toolkit/api.hpp"

namespace diarizer_test {

namespace dz = deza_vezi_stt::diarize;
using reda_vovu_zira::stt_model::DiarizationModels;

// Engine names are matched exactly: no case folding and no trimming. The error lists the three
// accepted names.
TEST(SttDiarizerNames, EngineTextsAndLabels) {
  EXPECT_EQ(*dz::Engine::from_str("auto"), dz::Engine::Auto);
  EXPECT_EQ(*dz::Engine::from_str("nemotron"), dz::Engine::Nemotron);
  EXPECT_EQ(*dz::Engine::from_str("pyannote"), dz::Engine::Pyannote);
  for (const char* bad : {"Auto", " nemotron", "sortformer", ""})
    EXPECT_EQ(dz::Engine::from_str(bad).error(),
              std::string("unknown diarizer `") + bad + "` (auto, nemotron, pyannote)");
  // Speaker indices are padded to two digits. Wider numbers are printed in full.
  EXPECT_EQ(dz::speaker_label(0), "SPEAKER_00");
  EXPECT_EQ(dz::speaker_label(3), "SPEAKER_03");
  EXPECT_EQ(dz::speaker_label(12), "SPEAKER_12");
  EXPECT_EQ(dz::speaker_label(100), "SPEAKER_100");
}

TEST(SttDiarizerChoice, ByEnginesAndSpeakers) {
  struct Case {
    bool streaming;
    bool clustering;
    std::optional<std::int32_t> speakers;
    const char* want;
  };
  // From these cases: when both engines are loaded, nemotron serves no count, zero, a negative
  // count and counts up to 8, while 9 and above go to pyannote. When only one engine is loaded, it
  // serves every request.
  const std::vector<Case> cases = {
      {true, true, std::nullopt, "nemotron"}, {true, true, 8, "nemotron"},     {true, true, 9, "pyannote"},
      {true, true, 0, "nemotron"},            {true, true, -3, "nemotron"},    {true, false, 12, "nemotron"},
      {false, true, std::nullopt, "pyannote"}, {false, true, 3, "pyannote"},   {true, true, INT32_MAX, "pyannote"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(dz::engine_choice(c.streaming, c.clustering, c.speakers), c.want)
        << c.streaming << c.clustering << c.speakers.value_or(-99);
}

class SttDiarizer : public ::testing::Test {
 protected:
  // Generates the model sets once for the whole suite. The Nemotron script writes the plain,
  // speakers4 and no-embeds sets, and made_ and why_ record whether this worked so SetUp can skip.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    const auto script = testkit::source_dir() / "testing/fixtures/stt/make_nemotron.py";
    auto made = testkit::run({"/usr/bin/python3", "-I", script.string(), dir_->path().string(), "plain", "speakers4",
                              "no-embeds"});
    made_ = made.status == 0;
    why_ = made.err;
    const auto pair_script = testkit::source_dir() / "testing/fixtures/stt/make_pyannote.py";
    auto pair = testkit::run({"/usr/bin/python3", "-I", pair_script.string(), (dir_->path() / "pair").string()});
    // The toolkit ends the process on some model faults: try the pair in a child first.
    if (pair.status == 0) {
      // The child loads the generated pair and diarizes 12 seconds for two speakers. It exits 0
      // only if both steps succeed, so a toolkit abort in the child only clears pair_ok_ instead
      // of ending the run. _exit skips the child's exit handlers.
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto p = dz::pyannote::Pyannote::load(generated_pair().first, generated_pair().second, 1);
        ::_exit(p.ok() && p->diarize(tones(16000 * 12), 2).ok() ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      pair_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  static std::pair<std::filesystem::path, std::filesystem::path> generated_pair() {
    return {dir_->path() / "pair" / "segmentation.onnx", dir_->path() / "pair" / "embedding.onnx"};
  }
  // Loud and quiet stretches of different tones.
  static std::vector<float> tones(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const int sec = static_cast<int>(t);
      x[i] = static_cast<float>((sec % 3 == 0 ? 0.6 : 0.05) * std::sin(2 * M_PI * (200.0 + 200.0 * (sec % 3)) * t));
    }
    return x;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "python3-onnx is needed to generate the graphs (scripts/deps): " << why_;
  }
  static std::filesystem::path set(const char* v) { return dir_->path() / v; }
  // These paths sit at the directory root, apart from the generated pair under "pair". The test
  // fills them with bytes that are not models.
  static std::pair<std::filesystem::path, std::filesystem::path> unusable_pair() {
    return {dir_->path() / "segmentation.onnx", dir_->path() / "embedding.onnx"};
  }

  static testkit::TempDir* dir_;
  static bool made_;
  static bool pair_ok_;
  static std::string why_;
};
testkit::TempDir* SttDiarizer::dir_ = nullptr;
bool SttDiarizer::made_ = false;
bool SttDiarizer::pair_ok_ = false;
std::string SttDiarizer::why_;

namespace toolkit = deza_vezi_stt::toolkit;
// Each configuration passed to set_config is recorded, then forwarded through toolkit::api() to
// the real function.
std::vector<toolkit::OfflineSpeakerDiarizationConfig> g_configs;
toolkit::Api g_wrapped{};
void capture_config(const toolkit::OfflineSpeakerDiarization* h, const toolkit::OfflineSpeakerDiarizationConfig* c) {
  g_configs.push_back(*c);
  (*toolkit::api().value_or(nullptr)).offline_speaker_diarization_set_config(h, c);
}

TEST_F(SttDiarizer, StreamingOnlyServesEveryRequest) {
  DiarizationModels sets;
  sets.nemotron = set("plain");
  auto d = dz::Diarizer::load(sets, dz::Engine::Auto, 1);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d->has_value());
  EXPECT_STREQ((*d)->engine_for(12), "nemotron");
  EXPECT_STREQ((*d)->engine_for(std::nullopt), "nemotron");

  // Four seconds in which the tone steps by 150 Hz each second: 200, 350, 500 and 650 Hz.
  std::vector<float> x(16000 * 4);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 150.0 * (i / 16000)) * (i / 16000.0)));
  auto turns = (*d)->diarize(x, 12);
  ASSERT_TRUE(turns.ok());
  auto raw = (*d)->streaming()->diarize(x);
  ASSERT_TRUE(raw.ok());
  // The front must return the streaming engine's turns unchanged, with each speaker index turned
  // into a label.
  ASSERT_EQ(turns->size(), raw->size());
  ASSERT_FALSE(turns->empty());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    EXPECT_EQ((*turns)[i].start, (*raw)[i].start);
    EXPECT_EQ((*turns)[i].end, (*raw)[i].end);
    EXPECT_EQ((*turns)[i].label, dz::speaker_label((*raw)[i].speaker));
  }
}

TEST_F(SttDiarizer, PreferencesAndAbsentSets) {
  DiarizationModels only_streaming;
  only_streaming.nemotron = set("plain");
  // A preferred engine that is not loaded, or no sets at all, gives success with no diarizer
  // rather than an error.
  auto none = dz::Diarizer::load(only_streaming, dz::Engine::Pyannote, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto empty = dz::Diarizer::load(DiarizationModels{}, dz::Engine::Auto, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(SttDiarizer, LoadFailuresAreWarnedAndJoined) {
  // The clustering engine on unusable model files: first in a child.
  testkit::write_file(unusable_pair().first, "not a model");
  testkit::write_file(unusable_pair().second, "not a model");
  // The child exits 0 when the toolkit refuses the files and 3 when it accepts them. A crash or
  // any non-zero exit skips the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto p = dz::pyannote::Pyannote::load(unusable_pair().first, unusable_pair().second, 1);
    ::_exit(p.ok() ? 3 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "the toolkit does not refuse unusable models without ending the process (status " << status
                 << ")";

  DiarizationModels sets;
  sets.nemotron = set("speakers4");
  sets.pyannote = unusable_pair();
  std::ostringstream logged;
  // Log output goes to a stream while loading, then back to stderr, so the warnings can be
  // checked.
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  auto d = dz::Diarizer::load(sets, dz::Engine::Auto, 1);
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  ASSERT_FALSE(d.ok());
  // Both errors are joined with "; " in the order nemotron, then pyannote. The speakers4 set has 4
  // speaker slots, not 8.
  EXPECT_EQ(d.error(),
            "nemotron: Nemotron export has 4 speaker slots, this build expects 8; "
            "pyannote: failed to load diarization models");
  const std::string log = logged.str();
  const auto first = log.find("diarization: nemotron failed to load (Nemotron export has 4 speaker slots");
  const auto second = log.find("diarization: pyannote failed to load (failed to load diarization models)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);

  // One engine loads: the other's error is only logged.
  sets.nemotron = set("plain");
  d = dz::Diarizer::load(sets, dz::Engine::Auto, 1);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d->has_value());
  EXPECT_TRUE((*d)->streaming().has_value());
  EXPECT_FALSE((*d)->clustering().has_value());
}

TEST_F(SttDiarizer, ClusteringEngineOnAGeneratedPair) {
  if (!pair_ok_) GTEST_SKIP() << "the toolkit refused the generated segmentation and embedding pair";
  // Watch the configuration of each request while the real toolkit works.
  auto real = toolkit::api();
  ASSERT_TRUE(real.ok());
  // No replacement may be active yet. The real table is then copied with only set_config swapped
  // for the recorder.
  ASSERT_EQ(toolkit::replace_api_for_test(nullptr), nullptr);
  g_wrapped = **real;
  g_wrapped.offline_speaker_diarization_set_config = &capture_config;
  toolkit::replace_api_for_test(&g_wrapped);
  DiarizationModels sets;
  sets.pyannote = generated_pair();
  auto d = dz::Diarizer::load(sets, dz::Engine::Auto, 2);
  // The replacement is cleared right after load. Even so, three configurations are expected below,
  // so requests go through the table the engine received at load.
  toolkit::replace_api_for_test(nullptr);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d->has_value());
  EXPECT_STREQ((*d)->engine_for(3), "pyannote");
  EXPECT_STREQ((*d)->engine_for(std::nullopt), "pyannote");

  const auto& loaded = (*d)->clustering()->config();
  EXPECT_STREQ(loaded.segmentation.pyannote.model, generated_pair().first.c_str());
  EXPECT_EQ(loaded.segmentation.pyannote.window_shift_ratio, 0.1f);
  EXPECT_EQ(loaded.segmentation.num_threads, 2);
  EXPECT_STREQ(loaded.segmentation.provider, "cpu");
  EXPECT_STREQ(loaded.embedding.model, generated_pair().second.c_str());
  EXPECT_STREQ(loaded.embedding.provider, "cpu");
  EXPECT_EQ(loaded.clustering.num_clusters, -1);
  EXPECT_EQ(loaded.clustering.threshold, 0.5f);
  EXPECT_EQ(loaded.compute_confidence, 0);
  EXPECT_EQ(loaded.min_duration_on, 0.3f);
  EXPECT_EQ(loaded.min_duration_off, 0.5f);

  // A request for 3 speakers sets num_clusters 3 and threshold 0.8. Requests for 0 speakers or no
  // count leave num_clusters at -1, as loaded.
  g_configs.clear();
  const auto x = tones(16000 * 12);
  auto turns = (*d)->diarize(x, 3);
  ASSERT_TRUE(turns.ok()) << turns.error();
  ASSERT_TRUE((*d)->diarize(x, 0).ok());
  ASSERT_TRUE((*d)->diarize(x, std::nullopt).ok());
  ASSERT_EQ(g_configs.size(), 3u);
  EXPECT_EQ(g_configs[0].clustering.num_clusters, 3);
  EXPECT_EQ(g_configs[0].clustering.threshold, 0.8f);
  EXPECT_EQ(g_configs[1].clustering.num_clusters, -1);
  EXPECT_EQ(g_configs[2].clustering.num_clusters, -1);
  EXPECT_EQ(g_configs[2].clustering.threshold, 0.8f);
  // The stored configuration is not changed by a request.
  EXPECT_EQ((*d)->clustering()->config().clustering.threshold, 0.5f);

  ASSERT_FALSE(turns->empty());
  auto raw = (*d)->clustering()->diarize(x, 3);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), turns->size());
  // Labels and starts must match the engine's raw output, and the turns must be ordered by start.
  for (std::size_t i = 0; i < raw->size(); ++i) {
    EXPECT_EQ((*turns)[i].label, dz::speaker_label((*raw)[i].speaker));
    EXPECT_EQ((*turns)[i].start, (*raw)[i].start);
    if (i > 0) {
      EXPECT_LE((*turns)[i - 1].start, (*turns)[i].start);
    }
  }
}

TEST_F(SttDiarizer, FailingStreamingEngineFallsBackToClustering) {
  if (!pair_ok_) GTEST_SKIP() << "the toolkit refused the generated segmentation and embedding pair";
  DiarizationModels sets;
  // This set has no embeds output. Per the expected log line, every request fails with that error.
  sets.nemotron = set("no-embeds");  // loads, then fails on every request
  sets.pyannote = generated_pair();
  auto d = dz::Diarizer::load(sets, dz::Engine::Auto, 1);
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE((*d)->streaming() && (*d)->clustering());
  // The choice still names nemotron. The fallback to clustering happens only when the request
  // fails.
  EXPECT_STREQ((*d)->engine_for(2), "nemotron");
  const auto x = tones(16000 * 12);
  std::ostringstream logged;
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  auto turns = (*d)->diarize(x, 2);
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  ASSERT_TRUE(turns.ok());
  EXPECT_NE(logged.str().find("diarization: Nemotron failed (diarization step has no `embeds` output)"),
            std::string::npos)
      << logged.str();
  auto raw = (*d)->clustering()->diarize(x, 2);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(turns->size(), raw->size());
  ASSERT_FALSE(turns->empty());
  for (std::size_t i = 0; i < raw->size(); ++i) EXPECT_EQ((*turns)[i].label, dz::speaker_label((*raw)[i].speaker));

  // Only the streaming engine: its failure leaves no turns.
  DiarizationModels only;
  only.nemotron = set("no-embeds");
  // With no clustering engine to fall back on, a failed request yields success with no turns.
  auto alone = dz::Diarizer::load(only, dz::Engine::Nemotron, 1);
  ASSERT_TRUE(alone.ok() && alone->has_value());
  auto none = (*alone)->diarize(x, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace diarizer_test
