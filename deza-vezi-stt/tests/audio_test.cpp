// Decoding real files made with ffmpeg and sox, the WAV writer byte for byte,
// and the arguments the resampler receives from the real toolkit call.
#include "audio.hpp"
#include "toolkit/library.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "testkit/testkit.hpp"

namespace audio_test {

using deza_vezi_stt::audio::decode_to_mono_16k;
using deza_vezi_stt::audio::pcm16_to_wav;

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool have(const char* tool) { return testkit::run({"sh", "-c", std::string("command -v ") + tool}).status == 0; }

// A WAV header of our own for fields no encoder would write.
std::vector<std::uint8_t> wav_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes,
                                     std::uint16_t bits = 16) {
  std::vector<std::uint8_t> pcm(data_bytes, 0);
  auto w = pcm16_to_wav(pcm, rate);
  w[22] = static_cast<std::uint8_t>(channels);
  w[23] = static_cast<std::uint8_t>(channels >> 8);
  w[34] = static_cast<std::uint8_t>(bits);
  return w;
}

std::vector<std::uint8_t> pcm_ramp(std::size_t samples) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<int>(i % 2000) * 16 - 16000);
    pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return pcm;
}

TEST(SttAudio, WavWriterIsExactAndDecodesBack) {
  const auto pcm = pcm_ramp(16000);
  const auto wav = pcm16_to_wav(pcm, 16000);
  ASSERT_EQ(wav.size(), 32044u);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8 | std::uint32_t(wav[at + 2]) << 16 |
           std::uint32_t(wav[at + 3]) << 24;
  };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(wav[20] | wav[21] << 8, 1);
  EXPECT_EQ(wav[22] | wav[23] << 8, 1);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(wav[32] | wav[33] << 8, 2);
  EXPECT_EQ(wav[34] | wav[35] << 8, 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav.begin() + 44));

  // 16 kHz mono comes back sample for sample, without the resampler.
  auto decoded = decode_to_mono_16k(wav, std::string("wav"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 16000u);
  for (std::size_t i = 0; i < 16000; ++i) {
    const auto v = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    ASSERT_EQ((*decoded)[i], static_cast<float>(v) / 32768.0f) << i;
  }
  // An odd byte count: the header says what was given; the half sample is dropped.
  auto odd = pcm;
  odd.push_back(0x7f);
  const auto odd_wav = pcm16_to_wav(odd, 16000);
  EXPECT_EQ(odd_wav.size(), 32045u);
  auto odd_decoded = decode_to_mono_16k(odd_wav, std::string("wav"));
  ASSERT_TRUE(odd_decoded.ok()) << odd_decoded.error();
  EXPECT_EQ(odd_decoded->size(), 16000u);
}

TEST(SttAudio, RefusalsCarryTheirTexts) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> ext;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"zero bytes", {}, std::string("wav"), "probe audio: "});
  cases.push_back({"garbage", std::vector<std::uint8_t>(5000, 0x5a), std::nullopt, "probe audio: "});
  cases.push_back({"empty WAV", pcm16_to_wav({}, 16000), std::string("wav"), "decoded zero samples"});
  cases.push_back({"2147483647 Hz", wav_header(1, 2147483647u, 3200), std::string("wav"),
                   "unsupported source sample rate: 2147483647"});
  cases.push_back({"999 Hz", wav_header(1, 999, 3200), std::string("wav"), "unsupported source sample rate: 999"});
  for (const auto& c : cases) {
    auto r = decode_to_mono_16k(c.bytes, c.ext);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error();
  }
  // Headers no decoder can make sense of are refused with one of the texts, never a crash.
  for (auto bad : {wav_header(0, 16000, 3200), wav_header(1, 0, 3200)}) {
    auto r = decode_to_mono_16k(bad, std::string("wav"));
    ASSERT_FALSE(r.ok());
    const std::string& e = r.error();
    EXPECT_TRUE(e.rfind("probe audio: ", 0) == 0 || e == "unknown sample rate" || e.rfind("make decoder: ", 0) == 0 ||
                e == "decoded audio has no channels" || e == "no default audio track")
        << e;
  }
}

// The resampler call as the toolkit receives it, through the one binding layer.
namespace recorder {
const deza_vezi_stt::toolkit::Api* real = nullptr;
std::vector<std::tuple<int, int, float, int>> calls;
std::vector<int> flushes;
deza_vezi_stt::toolkit::LinearResampler* create(std::int32_t in, std::int32_t out, float cutoff, std::int32_t zeros) {
  calls.emplace_back(in, out, cutoff, zeros);
  return real->create_linear_resampler(in, out, cutoff, zeros);
}
const deza_vezi_stt::toolkit::ResampleOut* resample(deza_vezi_stt::toolkit::LinearResampler* r, const float* in,
                                                    std::int32_t n, std::int32_t flush) {
  flushes.push_back(flush);
  return real->linear_resampler_resample(r, in, n, flush);
}
}  // namespace recorder

class SttAudioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("ffmpeg") || !have("sox")) GTEST_SKIP() << "ffmpeg and sox are needed (scripts/deps installs them)";
  }
  std::filesystem::path make(const std::string& name, const std::vector<std::string>& args) {
    const auto out = dir_ / name;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = testkit::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Several files from one ffmpeg run: starting ffmpeg costs more than a
  // short encode. Each file is its name, a lavfi source and the options of
  // its output.
  struct Made {
    std::string name;
    std::string source;
    std::vector<std::string> options;
  };
  std::vector<std::filesystem::path> make_all(const std::vector<Made>& files) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& f : files) argv.insert(argv.end(), {"-f", "lavfi", "-i", f.source});
    std::vector<std::filesystem::path> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
      argv.insert(argv.end(), {"-map", std::to_string(i) + ":a"});
      argv.insert(argv.end(), files[i].options.begin(), files[i].options.end());
      out.push_back(dir_ / files[i].name);
      argv.push_back(out.back().string());
    }
    auto r = testkit::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  testkit::TempDir dir_;
};

TEST_F(SttAudioFiles, ContainersCodecsRatesAndChannels) {
  struct Case {
    std::string file;
    std::vector<std::string> codec;
    int rate;
    int channels;
  };
  const std::vector<Case> cases = {
      {"pcm.wav", {"-c:a", "pcm_s16le"}, 16000, 1},
      {"s24.wav", {"-c:a", "pcm_s24le"}, 44100, 2},
      {"float.wav", {"-c:a", "pcm_f32le"}, 48000, 1},
      {"alaw.wav", {"-c:a", "pcm_alaw"}, 8000, 1},
      {"mulaw.wav", {"-c:a", "pcm_mulaw"}, 8000, 1},
      {"adpcm.wav", {"-c:a", "adpcm_ms"}, 22050, 2},
      {"u8.wav", {"-c:a", "pcm_u8"}, 11025, 1},
      {"a.mp3", {"-c:a", "libmp3lame"}, 44100, 2},
      {"a.m4a", {"-c:a", "aac"}, 48000, 2},
      {"a.flac", {"-c:a", "flac"}, 32000, 1},
      {"a.ogg", {"-c:a", "libvorbis"}, 44100, 2},
      {"a.opus", {"-c:a", "libopus"}, 48000, 1},
      {"a.mka", {"-c:a", "flac"}, 24000, 2},
      {"a.webm", {"-c:a", "libvorbis"}, 48000, 1},
      {"six.wav", {"-c:a", "pcm_s16le"}, 48000, 6},
  };
  std::vector<Made> files;
  for (const auto& c : cases) {
    Made m{c.file, "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=2",
           {"-ac", std::to_string(c.channels)}};
    m.options.insert(m.options.end(), c.codec.begin(), c.codec.end());
    files.push_back(std::move(m));
  }
  const auto paths = make_all(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& path = paths[i];
    const auto bytes = bytes_of(path);
    for (bool hint : {true, false}) {
      const auto ext = hint ? std::optional<std::string>(path.extension().string().substr(1)) : std::nullopt;
      auto r = decode_to_mono_16k(bytes, ext);
      ASSERT_TRUE(r.ok()) << c.file << " hint " << hint << ": " << r.error();
      // About two seconds at 16 kHz; codecs with priming add a little.
      EXPECT_NEAR(static_cast<double>(r->size()), 32000.0, 1200.0) << c.file;
      double energy = 0;
      for (float s : *r) energy += double(s) * s;
      // A sine of amplitude 1/8, lower after an upmix (5.1 carries it in the
      // centre only, so the mean of six channels is a sixth), never silence.
      EXPECT_GT(energy / static_cast<double>(r->size()), 1e-4) << c.file;
    }
  }
}

TEST_F(SttAudioFiles, StereoHalfAndZeroIsAQuarter) {
  const auto path = make("half.wav", {"-f", "lavfi", "-i", "aevalsrc=0.5|0:s=16000:d=1", "-c:a", "pcm_f32le"});
  auto r = decode_to_mono_16k(bytes_of(path), std::string("wav"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 16000u);
  for (float s : *r) ASSERT_EQ(s, 0.25f);
}

TEST_F(SttAudioFiles, ResamplerGetsTheRateCutoffZerosAndFlush) {
  auto table = deza_vezi_stt::toolkit::api();
  ASSERT_TRUE(table.ok()) << table.error();
  recorder::real = *table;
  deza_vezi_stt::toolkit::Api wrapped = **table;
  wrapped.create_linear_resampler = &recorder::create;
  wrapped.linear_resampler_resample = &recorder::resample;
  recorder::calls.clear();
  recorder::flushes.clear();
  deza_vezi_stt::toolkit::replace_api_for_test(&wrapped);
  const auto made = make_all({{"48k.wav", "sine=sample_rate=48000:duration=3", {"-c:a", "pcm_s16le"}},
                               {"8k.wav", "sine=sample_rate=8000:duration=3", {"-c:a", "pcm_s16le"}}});
  const auto& p48 = made[0];
  const auto& p8 = made[1];
  auto r48 = decode_to_mono_16k(bytes_of(p48), std::string("wav"));
  auto r8 = decode_to_mono_16k(bytes_of(p8), std::string("wav"));
  deza_vezi_stt::toolkit::replace_api_for_test(nullptr);
  ASSERT_TRUE(r48.ok()) << r48.error();
  ASSERT_TRUE(r8.ok()) << r8.error();
  EXPECT_NEAR(static_cast<double>(r48->size()), 48000.0, 32.0);
  EXPECT_NEAR(static_cast<double>(r8->size()), 48000.0, 32.0);
  ASSERT_EQ(recorder::calls.size(), 2u);
  EXPECT_EQ(recorder::calls[0], std::make_tuple(48000, 16000, 7920.0f, 6));
  EXPECT_EQ(recorder::calls[1], std::make_tuple(8000, 16000, 3960.0f, 6));
  EXPECT_EQ(recorder::flushes, (std::vector<int>{1, 1}));
}

TEST_F(SttAudioFiles, DamageAndTruncationKeepTheAudioAround) {
  const auto mp3 = make("long.mp3", {"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=6", "-c:a", "libmp3lame"});
  auto bytes = bytes_of(mp3);
  // Garbage in the middle: the packets around it still decode.
  auto damaged = bytes;
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 2000; ++i) damaged[i] = 0xff;
  auto r = decode_to_mono_16k(damaged, std::string("mp3"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(r->size(), 16000u * 4);
  // Cut mid-packet: what came before is kept.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3 + 17));
  auto t = decode_to_mono_16k(cut, std::string("mp3"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_NEAR(static_cast<double>(t->size()), 32000.0, 3000.0);
  // A container with a video track only has no audio track to take.
  const auto video = make("v.mkv", {"-f", "lavfi", "-i", "color=c=black:s=16x16:d=1", "-c:v", "ffv1"});
  auto v = decode_to_mono_16k(bytes_of(video), std::string("mkv"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "no default audio track");
}

// Audio whose 16 kHz form would pass the toolkit's 32-bit counts is refused
// while it is decoded, within a memory limit far below the full signal.
TEST_F(SttAudioFiles, SignalPastThe32BitCountsIsRefused) {
  // 1000 Hz FLAC of silence: 36 hours fit in a few megabytes, and its 16 kHz
  // form would hold over 2^31 samples.
  const auto path = make("long.flac", {"-f", "lavfi", "-i", "anullsrc=r=1000:cl=mono:n=16384", "-t", "135000",
                                       "-c:a", "flac", "-compression_level", "0", "-frame_size", "16384"});
  const auto bytes = bytes_of(path);
  ASSERT_FALSE(bytes.empty());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // AddressSanitizer's shadow memory alone takes more address space than
    // the limit: there the refusal is checked without it.
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 3ull << 30;
    ::setrlimit(RLIMIT_AS, &lim);
#endif
    auto r = decode_to_mono_16k(bytes, std::string("flac"));
    const bool refused = !r.ok() && r.error().rfind("audio too long: ", 0) == 0;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace audio_test
