// The streaming diarizer: the feature blocks and the chunk loop with a
// scripted model, then loads and runs on real onnxruntime over generated
// graphs, compared frame by frame with a numpy reference of the same
// arithmetic, and the faults of broken graphs and constants.
#include "diarize/nemotron.hpp"
#include "diarize/nemotron/mel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log.hpp"
#include "testkit/testkit.hpp"

namespace nemotron_test {

namespace nm = deza_vezi_stt::diarize::nemotron;
namespace mel = deza_vezi_stt::diarize::nemotron::mel;
using deza_vezi_stt::diarize::EngineTurn;

// Pre-emphasis keeps y[0] = x[0] and sets each later y[i] to x[i] − 0.97·x[i−1]. A block for
// frames [first, last) holds (last − first)·160 + 352 samples and starts 256 samples before
// first·160. Samples before the signal and after its end read as zero.
TEST(SttDiarizeMel, BlocksAndPadding) {
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 0.1f;
  const auto y = mel::preemphasis(x);
  EXPECT_EQ(y[0], x[0]);
  EXPECT_FLOAT_EQ(y[5], x[5] - 0.97f * x[4]);

  // The first block starts 256 zeros early; a later one reads the signal
  // before its start, and the end is padded with zeros.
  std::vector<float> first;
  mel::block_input(x, 0, 2, first);
  // Two frames at a 160-sample hop, plus the 352-sample margin, gives 672 values. Index 256 is the
  // signal's first sample, because the block starts 256 samples early.
  ASSERT_EQ(first.size(), 2 * 160 + 352u);
  EXPECT_EQ(first[255], 0.0f);
  EXPECT_EQ(first[256], y[0]);
  EXPECT_EQ(first[256 + 17], y[17]);
  std::vector<float> later;
  mel::block_input(x, 3, 6, later);
  ASSERT_EQ(later.size(), 3 * 160 + 352u);
  // Block 3 starts at sample 3·160 − 256 = 224, so later[0] is y[224]. The 1,000-sample signal
  // ends at index 775, and from index 776 onward the block is zero padding.
  EXPECT_EQ(later[0], y[3 * 160 - 256]);
  EXPECT_EQ(later[1000 - (3 * 160 - 256) - 1], y[999]);
  EXPECT_EQ(later[1000 - (3 * 160 - 256)], 0.0f);
  EXPECT_EQ(later.back(), 0.0f);
  std::vector<float> beyond;
  // Block 8 would start at sample 8·160 − 256 = 1,024, which is past all 1,000 samples. So its
  // one-frame block of 512 values is entirely zeros.
  mel::block_input(x, 8, 9, beyond);
  EXPECT_EQ(beyond, std::vector<float>(160 + 352, 0.0f));

  struct Case {
    std::size_t samples;
    std::vector<std::size_t> block_inputs;
  };
  // Each case gives the block input sizes expected for a signal length. There are samples/160 + 1
  // frames, so 0 and 159 samples give one frame and 160 give two. 960,000 samples give 6,001
  // frames, which split into a 6,000-frame block and a 1-frame block.
  const std::vector<Case> cases = {
      {0, {160 + 352}},
      {159, {160 + 352}},
      {160, {2 * 160 + 352}},
      {6000 * 160, {6000 * 160 + 352, 160 + 352}},
  };
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples, 0.25f);
    std::vector<std::size_t> seen;
    // This runner hands back five values more than frames·128. The size check below shows that
    // only the asked-for rows are kept.
    auto f = mel::features(samples, [&](std::span<const float> in, std::size_t frames,
                                        std::vector<float>& out) -> reda_vovu_zira::Result<void> {
      seen.push_back(in.size());
      EXPECT_EQ(frames, (in.size() - 352) / 160);
      return mel::append_frames(std::vector<float>(frames * 128 + 5, 1.0f), frames, out);
    });
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(seen, c.block_inputs) << c.samples;
    EXPECT_EQ(f->size(), mel::frame_count(c.samples) * 128) << c.samples;
    // The last row is always zeroed, whatever the runner produced, while the row before it keeps
    // the runner's ones.
    EXPECT_EQ(f->back(), 0.0f);
    if (f->size() > 128) {
      EXPECT_EQ((*f)[f->size() - 129], 1.0f);
    }
  }
  // 1,000 samples make 1000/160 + 1 = 7 frames in a single block. A runner that returns only 3
  // rows must therefore be reported with both counts.
  auto short_block = mel::features(x, [](std::span<const float>, std::size_t frames,
                                          std::vector<float>& out) -> reda_vovu_zira::Result<void> {
    return mel::append_frames(std::vector<float>(128 * 3), frames, out);
  });
  EXPECT_EQ(short_block.error(), "log-mel graph returned 3 frames for a 7-frame window");
}

TEST(SttDiarizeMel, RowsMadeAsTheReaderReachesThem) {
  // Each row's values carry its row number, so a misplaced row shows.
  std::vector<std::size_t> ran;
  auto runner = [&](std::span<const float>, std::size_t frames,
                    std::vector<float>& out) -> reda_vovu_zira::Result<void> {
    // ran holds the running end of each block, so `first` is the global number of the block's
    // first row. Row values then name their absolute row.
    const std::size_t first = ran.empty() ? 0 : ran.back();
    ran.push_back(first + frames);
    std::vector<float> mel(frames * 128);
    for (std::size_t r = 0; r < frames; ++r) {
      mel[r * 128] = static_cast<float>(first + r);
      mel[r * 128 + 127] = -static_cast<float>(first + r);
    }
    return mel::append_frames(mel, frames, out);
  };
  // 1,920,500 samples give 12,003 + 1 = 12,004 rows. These arrive in blocks of 6,000, 6,000 and 4,
  // recorded as running ends 6,000, 12,000 and 12,004.
  const std::vector<float> x(2 * 6000 * 160 + 500, 0.5f);
  ran.clear();
  auto whole = mel::features(x, runner);
  ASSERT_TRUE(whole.ok());
  const std::vector<std::size_t> blocks = {6000, 12000, 12004};
  EXPECT_EQ(ran, blocks);
  struct Case {
    std::size_t window;
    std::size_t stride;
  };
  // Window and stride pairs cover overlapping reads, single rows, windows wider than a block,
  // windows exactly one block wide, and one read of everything followed by strided re-reads.
  for (const Case c : {Case{64, 48}, Case{1, 1}, Case{7000, 5000}, Case{6000, 6000}, Case{12004, 4000}}) {
    ran.clear();
    mel::FeatureRows rows(x, runner);
    ASSERT_EQ(rows.frames(), 12004u);
    for (std::size_t lo = 0; lo < rows.frames(); lo += c.stride) {
      const std::size_t hi = std::min(lo + c.window, rows.frames());
      auto got = rows.rows(lo, hi);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->size(), (hi - lo) * 128);
      // Every window must equal the same rows of the eager result byte for byte, including the
      // zeroed last row.
      ASSERT_EQ(std::memcmp(got->data(), whole->data() + lo * 128, got->size_bytes()), 0) << c.window << " " << lo;
    }
    // However the reads are sliced, each block is run exactly once, in order. A re-read never
    // re-runs a block.
    EXPECT_EQ(ran, blocks) << c.window;
  }
  // A block that fails fails the read that reaches it.
  int blocks_run = 0;
  mel::FeatureRows failing(x, [&blocks_run](std::span<const float>, std::size_t frames,
                                            std::vector<float>& out) -> reda_vovu_zira::Result<void> {
    // Only the first call succeeds, so reading within block one works and any read that needs
    // block two gets its error.
    if (blocks_run++ > 0) return reda_vovu_zira::fail("second block");
    return mel::append_frames(std::vector<float>(frames * 128, 1.0f), frames, out);
  });
  ASSERT_TRUE(failing.rows(0, 6000).ok());
  // Rows 5,990 to 6,010 cross from the first block into the second, so this read triggers the
  // failing run and returns its error unchanged.
  EXPECT_EQ(failing.rows(5990, 6010).error(), "second block");
}

TEST(SttDiarizeMel, BlocksAreReadInPlaceAndLetGo) {
  // Each block's rows stay with the source's owner; the reader holds the
  // current block only, and copies no more than the windows across blocks
  // and the one that reaches the zeroed last row.
  int alive = 0;
  int most_alive = 0;
  std::size_t first = 0;
  std::vector<std::span<const float>> block_data;
  auto source = [&](std::span<const float>, std::size_t frames) -> reda_vovu_zira::Result<mel::Block> {
    std::vector<float> mel((frames + 2) * 128);  // more rows than asked for: only `frames` are read
    // Column 5 of each row carries its global row number. This includes the two extra rows, which
    // must never be read.
    for (std::size_t r = 0; r < frames + 2; ++r) mel[r * 128 + 5] = static_cast<float>(first + r);
    first += frames;
    // Owned counts live blocks through a shared counter. Copying is deleted so that the count
    // follows exactly the one shared object.
    struct Owned {
      Owned(std::vector<float> v, int* count) : values(std::move(v)), alive(count) { ++*alive; }
      Owned(const Owned&) = delete;
      Owned& operator=(const Owned&) = delete;
      ~Owned() { --*alive; }
      std::vector<float> values;
      int* alive;
    };
    auto owned = std::make_shared<const Owned>(std::move(mel), &alive);
    // The count is sampled just after a new block is made. A peak of 1 therefore means the
    // previous block's owner was dropped before the next block was asked for.
    most_alive = std::max(most_alive, alive);
    block_data.emplace_back(owned->values);
    // The span points into memory held by `owned`. The reader keeps that memory alive only by
    // holding the Block's owner.
    return mel::Block{owned->values, owned};
  };
  const std::vector<float> x(2 * 6000 * 160 + 500, 0.5f);  // 12,004 rows
  {
    mel::FeatureRows rows(x, source);
    std::size_t in_place = 0;
    for (std::size_t lo = 0; lo < rows.frames(); lo += 48) {
      const std::size_t hi = std::min(lo + 64, rows.frames());
      auto got = rows.rows(lo, hi);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->size(), (hi - lo) * 128);
      for (std::size_t r = lo; r < hi; ++r)
        ASSERT_EQ((*got)[(r - lo) * 128 + 5], r + 1 == rows.frames() ? 0.0f : static_cast<float>(r)) << lo;
      // Within the live block's own values (earlier blocks' memory may
      // have been reused by then).
      const float* at = got->data();
      const auto live = block_data.back();
      // A window counts as read in place when its whole span lies inside the most recent block's
      // values, meaning no copy was made.
      in_place += (at >= live.data() && at + got->size() <= live.data() + live.size()) ? 1 : 0;
      EXPECT_LE(alive, 1) << lo;
    }
    EXPECT_EQ(block_data.size(), 3u);
    EXPECT_EQ(most_alive, 1);
    // Of the 251 windows, three are copies: the ones from rows 5952 and
    // 11952 (across a join) and 12000 (the last row).
    EXPECT_EQ(in_place, 251u - 3);
  }
  // Once the reader goes out of scope its last block is freed too.
  EXPECT_EQ(alive, 0);

  // Too few rows from the source: the graph's error.
  mel::FeatureRows short_rows(x, [](std::span<const float>, std::size_t) -> reda_vovu_zira::Result<mel::Block> {
    auto v = std::make_shared<const std::vector<float>>(128 * 3);
    return mel::Block{*v, v};
  });
  EXPECT_EQ(short_rows.rows(0, 10).error(), "log-mel graph returned 3 frames for a 6000-frame window");
}

// These constants keep the loop tiny. With subsampling 2, chunk length 2 and right context 1, each
// call asks for (2 + 1)·2 = 6 mel rows.
nm::constants::Constants small(std::size_t hidden = 1) {
  nm::constants::Constants c;
  c.hidden_size = hidden;
  c.num_speakers = 2;
  c.subsampling_factor = 2;
  c.chunk_length = 2;
  c.chunk_right_context = 1;
  c.fifo_length = 100;
  c.speaker_cache_update_period = 1;
  c.speaker_cache_length = 4;
  c.speaker_cache_silence_frames_per_speaker = 1;
  c.prediction_score_threshold = 0.25;
  c.silence_embeds.assign(hidden, 0.0f);
  return c;
}

TEST(SttDiarizeStream, ChunkRangesContextAndOutputRows) {
  struct Call {
    std::size_t mel_rows;
    std::int64_t mel_length;
    std::size_t context_rows;
  };
  std::vector<Call> calls;
  const std::vector<float> features(9 * 128, 0.0f);  // T = 9, D = 5
  // This step model reports (rows + 1)/2 frames and returns 2·(ctx_rows + frames) logit rows
  // numbered from 0, plus one embedding per context row and frame.
  auto step = [&](std::span<const float> chunk, std::size_t rows, std::int64_t len, std::span<const float> ctx,
                  std::size_t ctx_rows) -> reda_vovu_zira::Result<nm::StepOut> {
    EXPECT_EQ(chunk.size(), rows * 128);
    EXPECT_EQ(ctx.size(), ctx_rows);
    calls.push_back({rows, len, ctx_rows});
    const std::size_t frames = (rows + 1) / 2;
    nm::StepOut o;
    // Logits: the row's place in this call, so the output shows which rows were kept.
    for (std::size_t r = 0; r < 2 * (ctx_rows + frames); ++r) o.logits.insert(o.logits.end(), {float(r), -float(r)});
    o.embeds.assign(ctx_rows + frames, 1.0f);
    return o;
  };
  auto p = nm::stream(small(), features, step);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(calls.size(), 3u);
  // The first chunk has no context; the zeroed last frame is never counted valid.
  EXPECT_EQ(calls[0].mel_rows, 6u);
  EXPECT_EQ(calls[0].mel_length, 6);
  EXPECT_EQ(calls[0].context_rows, 0u);
  EXPECT_EQ(calls[1].mel_rows, 5u);
  EXPECT_EQ(calls[1].mel_length, 4);
  EXPECT_EQ(calls[1].context_rows, 2u);
  EXPECT_EQ(calls[2].mel_rows, 1u);
  EXPECT_EQ(calls[2].mel_length, 0);
  EXPECT_EQ(calls[2].context_rows, 4u);
  // Output: rows 2R .. 2(R+C) of each call, cut to T rows.
  ASSERT_EQ(p->size(), 9u * 2);
  const std::vector<float> first_rows = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Call 2 has R = 2 and keeps logit rows 4–7, which land at t = 4..7. Call 3 keeps rows starting
  // at 8, and only t = 8 survives the cut to 9 rows. Each value is the sigmoid of the first
  // column.
  for (std::size_t t = 0; t < 4; ++t) EXPECT_FLOAT_EQ((*p)[t * 2], 1.0f / (1.0f + std::exp(-first_rows[t]))) << t;
  EXPECT_FLOAT_EQ((*p)[4 * 2], 1.0f / (1.0f + std::exp(-4.0f)));
  EXPECT_FLOAT_EQ((*p)[8 * 2], 1.0f / (1.0f + std::exp(-8.0f)));
}

TEST(SttDiarizeStream, ShortOutputsAreClampedNeverReadPast) {
  const std::vector<float> features(40 * 128, 0.0f);
  // A model that gives one logit row and one embedding whatever it is asked.
  auto step = [](std::span<const float>, std::size_t, std::int64_t, std::span<const float>,
                 std::size_t) -> reda_vovu_zira::Result<nm::StepOut> {
    return nm::StepOut{{3.0f, -3.0f}, {1.0f}};
  };
  auto c = small();
  // A FIFO of length 1 forces the cache paths to run while the step model supplies far fewer rows
  // than asked for.
  c.fifo_length = 1;
  auto p = nm::stream(c, features, step);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_LE(p->size(), 40u * 2);
  // Without any logits at all the result is empty, not an error.
  auto none = nm::stream(small(), features, [](std::span<const float>, std::size_t, std::int64_t,
                                               std::span<const float>, std::size_t) {
    return reda_vovu_zira::Result<nm::StepOut>(nm::StepOut{});
  });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Frames are 10 ms, so t = 10 starts at 0.1 s and 500 frames end at 5.0 s. Speaker 3 is on only at
// frame 42, because frame 43's 0.5 is not above one half.
TEST(SttDiarizeSegments, RunsAboveOneHalf) {
  std::vector<float> p(500 * 8, 0.0f);
  for (std::size_t t = 10; t < 500; ++t) p[t * 8 + 0] = 0.9f;
  p[42 * 8 + 3] = 0.51f;
  p[43 * 8 + 3] = 0.5f;  // exactly one half is not speech
  p[10 * 8 + 2] = 0.7f;
  const auto turns = nm::segments(p, 8);
  const std::vector<EngineTurn> want = {{0.1f, 5.0f, 0}, {0.1f, 0.11f, 2}, {0.42f, 0.43f, 3}};
  EXPECT_EQ(turns, want);
  // A NaN compares false against one half, so no frame counts as speech.
  EXPECT_TRUE(nm::segments(std::vector<float>(16, std::nanf("")), 8).empty());
}

// ---- on real onnxruntime with generated graphs --------------------------------

class SttDiarizeNemotron : public ::testing::Test {
 protected:
  // The graph variants are generated once per suite, each into its own subdirectory read by set().
  // A failed generation records stderr so that every test skips instead of failing.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    auto made = testkit::run({"/usr/bin/python3", "-I", script().string(), dir_->path().string(), "plain",
                              "no-log-mel", "short-mel", "no-embeds", "short-logits", "nan", "inf", "speakers4",
                              "compressed-npz"});
    made_ = made.status == 0;
    why_ = made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "python3-onnx is needed to generate the graphs (scripts/deps): " << why_;
  }
  static std::filesystem::path script() { return testkit::source_dir() / "testing/fixtures/stt/make_nemotron.py"; }
  static std::filesystem::path set(const char* variant) { return dir_->path() / variant; }

  // Tones that change every second, so different speaker slots light up.
  static std::vector<float> tones(std::size_t samples) {
    std::vector<float> x(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      // Frequency steps up 100 Hz each whole second from 200 Hz, sampled at 16 kHz with amplitude
      // 0.3.
      x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 100.0 * std::floor(t)) * t));
    }
    return x;
  }

  // The directory is allocated on the heap so it outlives the individual tests. TearDownTestSuite
  // deletes it.
  static testkit::TempDir* dir_;
  static bool made_;
  static std::string why_;
};
testkit::TempDir* SttDiarizeNemotron::dir_ = nullptr;
bool SttDiarizeNemotron::made_ = false;
std::string SttDiarizeNemotron::why_;

TEST_F(SttDiarizeNemotron, LoadsAndLogsTheRuntime) {
  std::ostringstream logged;
  // The sink is swapped to capture the load message and restored before any assertion, so a
  // failure cannot leave logging captured.
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  auto n = nm::Nemotron::load(set("plain"), 0);
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_NE(logged.str().find("diarization: Nemotron 3 loaded (ONNX Runtime 1.28.2, 1 threads)"), std::string::npos)
      << logged.str();
  EXPECT_EQ(n->settings().num_speakers, 8u);
}

TEST_F(SttDiarizeNemotron, FrameCountsAtTheEdges) {
  // The second argument is the thread setting. Loaded with 0, the log above reports 1 thread.
  auto n = nm::Nemotron::load(set("plain"), 2);
  ASSERT_TRUE(n.ok()) << n.error();
  struct Case {
    std::size_t samples;
    std::size_t rows;
  };
  // Row counts follow samples/160 + 1. The last case's 6,001 rows cross the 6,000-row block.
  for (const Case c : {Case{0, 1}, Case{159, 1}, Case{160, 2}, Case{6000 * 160, 6001}}) {
    auto p = n->probabilities(tones(c.samples));
    ASSERT_TRUE(p.ok()) << c.samples << ": " << p.error();
    EXPECT_EQ(p->speakers, 8u);
    EXPECT_EQ(p->values.size(), c.rows * 8) << c.samples;
    for (float v : p->values) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.samples;
  }
}

TEST_F(SttDiarizeNemotron, MatchesTheNumpyReferenceFrameByFrame) {
  auto n = nm::Nemotron::load(set("plain"), 1);
  ASSERT_TRUE(n.ok()) << n.error();
  const auto x = tones(16000 * 8);  // the cache fills and is compressed several times
  const auto samples = dir_->path() / "tones.f32";
  const auto want_path = dir_->path() / "reference.f32";
  // The samples are written as raw float32. The Python reference reads this file and writes its
  // own probabilities in the same raw format.
  std::ofstream(samples, std::ios::binary)
      .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  auto ref = testkit::run({"/usr/bin/python3", "-I", script().string(), "--reference", set("plain").string(),
                           samples.string(), want_path.string()});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::string bytes = testkit::read_file(want_path);
  std::vector<float> want(bytes.size() / sizeof(float));
  std::memcpy(want.data(), bytes.data(), want.size() * sizeof(float));

  auto got = n->probabilities(x);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->values.size(), want.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::fabs(got->values[i] - want[i]) > 1e-4f && ++differ < 5)
      ADD_FAILURE() << "frame " << i / 8 << " speaker " << i % 8 << ": " << got->values[i] << " vs " << want[i];
  EXPECT_EQ(differ, 0u);

  auto turns = n->diarize(x);
  ASSERT_TRUE(turns.ok());
  // The turns must match segments() applied to the reference probabilities, so diarize adds
  // nothing beyond thresholding them.
  EXPECT_EQ(*turns, nm::segments(want, 8));
  EXPECT_FALSE(turns->empty());
}

TEST_F(SttDiarizeNemotron, BrokenGraphsAndConstants) {
  struct Case {
    const char* variant;
    std::string error;  // of the load when `at_load`, else of the request
    bool at_load = false;
  };
  const std::vector<Case> cases = {
      {"no-log-mel", "log-mel graph has no `log_mel` output"},
      {"short-mel", "log-mel graph returned 3 frames for a 6-frame window"},
      {"no-embeds", "diarization step has no `embeds` output"},
      {"speakers4", "Nemotron export has 4 speaker slots, this build expects 8", true},
      {"compressed-npz", "npz entry hidden_size: Compression method not supported", true},
  };
  // Cases marked at_load must fail at load. The others load fine and fail on their first request.
  for (const auto& c : cases) {
    auto n = nm::Nemotron::load(set(c.variant), 1);
    if (c.at_load) {
      ASSERT_FALSE(n.ok()) << c.variant;
      EXPECT_EQ(n.error(), c.error);
      continue;
    }
    ASSERT_TRUE(n.ok()) << c.variant << ": " << n.error();
    // 800 samples make 800/160 + 1 = 6 frames, the window named in the short-mel error.
    auto p = n->probabilities(tones(800));
    ASSERT_FALSE(p.ok()) << c.variant;
    EXPECT_EQ(p.error(), c.error);
  }

  // Logits without the context rows: ranges are clamped; once the cache is
  // compressed the missing rows are an error of the request.
  auto short_logits = nm::Nemotron::load(set("short-logits"), 1);
  ASSERT_TRUE(short_logits.ok());
  auto p = short_logits->probabilities(tones(16000 * 3));
  // Success is allowed here. Only a failure that mentions prediction rows is accepted.
  if (!p.ok()) {
    EXPECT_NE(p.error().find("prediction rows"), std::string::npos) << p.error();
  }

  // NaN logits give no speech; infinite ones speech everywhere.
  auto nan = nm::Nemotron::load(set("nan"), 1);
  ASSERT_TRUE(nan.ok());
  auto nan_turns = nan->diarize(tones(16000 * 3));
  ASSERT_TRUE(nan_turns.ok()) << nan_turns.error();
  EXPECT_TRUE(nan_turns->empty());
  auto inf = nm::Nemotron::load(set("inf"), 1);
  ASSERT_TRUE(inf.ok());
  auto inf_turns = inf->diarize(tones(16000 * 3));
  ASSERT_TRUE(inf_turns.ok()) << inf_turns.error();
  // 3 s is 48,000 samples, so 301 rows at 10 ms, ending at 3.01 s. Each of the 8 slots gets one
  // turn over all of it.
  ASSERT_EQ(inf_turns->size(), 8u);
  EXPECT_EQ((*inf_turns)[7], (EngineTurn{0.0f, 3.01f, 7}));

  const auto missing = dir_->path() / "missing";
  std::filesystem::create_directories(missing);
  // The directory has the constants and preprocessor but no model.int8.onnx. The load error quotes
  // that path twice.
  std::filesystem::copy_file(set("plain") / "constants.npz", missing / "constants.npz");
  std::filesystem::copy_file(set("plain") / "preprocessor_core.onnx", missing / "preprocessor_core.onnx");
  auto m = nm::Nemotron::load(missing, 1);
  const std::string model = (missing / "model.int8.onnx").string();
  EXPECT_EQ(m.error(), "load " + model + ": File at `" + model + "` does not exist");
  // A file that is not a graph fails with the runtime's own text, so only the prefix naming the
  // path is checked.
  std::ofstream(missing / "model.int8.onnx") << "not a graph";
  m = nm::Nemotron::load(missing, 1);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().starts_with("load " + model + ": ")) << m.error();
}

}  // namespace nemotron_test
