// `transcribe bench`: the pairing of recordings with reference texts, the
// lines and the table, and the command through the test build of the program
// over recordings made with espeak-ng and sox, recognised by the transducer
// generated at build time: exact output, the failures before the banner and
// the ones after it.
#include "transcribe/bench.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "audio.hpp"
#include "build_settings.hpp"
#include "engine.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "run/speech_support.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "testkit/testkit.hpp"
#include "vad.hpp"

namespace bench_test {

namespace {
namespace transcribe_bench_test {

namespace fs = std::filesystem;
namespace bench = deza_vezi::bench;
namespace stt = deza_vezi_stt;

// The paths need not exist: discover_pairs is handed a list of paths and never lists a directory
// here.
std::vector<fs::path> paths_of(const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& n : names) out.push_back(fs::path("/clips") / n);
  return out;
}

// Each pair is shown as name:audio+text, so a whole result compares as one vector of short
// strings.
std::vector<std::string> described(const std::vector<bench::Pair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.name + ":" + p.audio.filename().string() + "+" + p.text.filename().string());
  return out;
}

TEST(TranscribeBenchPairs, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // in listing order
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"text without audio and audio without text are ignored", {"a.wav", "a.txt", "b.mp3", "c.txt"}, {"a:a.wav+a.txt"}},
      {"two audio files for one stem: the first listed", {"x.mp3", "x.txt", "x.wav"}, {"x:x.mp3+x.txt"}},
      {"... either way round", {"x.wav", "x.mp3", "x.txt"}, {"x:x.wav+x.txt"}},
      {"upper-case extensions pair with nothing", {"A.WAV", "A.txt", "b.wav", "b.TXT"}, {}},
      {"every audio extension", {"1.wav", "2.mp3", "3.m4a", "4.ogg", "5.aac", "6.flac", "7.opus", "8.webm", "1.txt",
                                 "2.txt", "3.txt", "4.txt", "5.txt", "6.txt", "7.txt", "8.txt"},
       {"1:1.wav+1.txt", "2:2.mp3+2.txt", "3:3.m4a+3.txt", "4:4.ogg+4.txt", "5:5.aac+5.txt", "6:6.flac+6.txt",
        "7:7.opus+7.txt"}},
      {"sorted by name, bytes", {"b.txt", "b.wav", "B.txt", "B.wav", "a.b.txt", "a.b.ogg", "é.txt", "é.wav"},
       {"B:B.wav+B.txt", "a.b:a.b.ogg+a.b.txt", "b:b.wav+b.txt", "é:é.wav+é.txt"}},
      {"a leading dot is a name, not an extension", {".txt", ".wav"}, {}},
      {"the stem keeps all but the last extension", {"t.txt", "t.txt.wav", "t.txt.txt"}, {"t.txt:t.txt.wav+t.txt.txt"}},
      {"a stem that is not UTF-8", {"\xff.txt", "\xff.wav", "ok.txt", "ok.flac"}, {"ok:ok.flac+ok.txt"}},
      {"the text alone is no audio", {"same.txt"}, {}},
  };
  // Each case is checked separately, with its name in the failure message.
  for (const auto& c : cases) EXPECT_EQ(described(bench::discover_pairs(paths_of(c.entries))), c.want) << c.name;
}

TEST(TranscribeBenchModels, ListAndListForm) {
  using V = std::vector<std::string>;
  // parse_models splits on commas, trims whitespace including tabs and the ideographic space
  // U+3000, and drops every entry left empty.
  EXPECT_EQ(bench::parse_models("a, ,b"), (V{"a", "b"}));
  EXPECT_EQ(bench::parse_models(" a ,,b,\tc\u3000,"), (V{"a", "b", "c"}));
  EXPECT_EQ(bench::parse_models(""), V{});
  EXPECT_EQ(bench::parse_models(" , "), V{});
  EXPECT_EQ(bench::list_form({}), "[]");
  EXPECT_EQ(bench::list_form({"a", "b-c"}), "[\"a\", \"b-c\"]");
  EXPECT_EQ(bench::list_form({"q\"u\\o\te\x01"}), "[\"q\\\"u\\\\o\\te\\u{1}\"]");
}

TEST(TranscribeBenchOutput, LinesAndTable) {
  // The model column is padded to 32 characters and the name to 16, each followed by one space;
  // rates are percentages at width 5 with one decimal, and rtf has two decimals.
  EXPECT_EQ(bench::recording_line("test-transducer", "alpha", 0.25f, 1.0f / 3.0f, 0.2f),
            "  test-transducer                  alpha            wer= 25.0%  cer= 33.3%  rtf=0.20");
  // Widths count characters, and longer texts are kept whole.
  EXPECT_EQ(bench::recording_line("m", "été", 0.0f, 12.0f, 13.0f / 100.0f),
            "  m                                été              wer=  0.0%  cer=1200.0%  rtf=0.13");
  // Fields longer than their width are kept whole and push the rest of the line right; only the
  // single separating space remains.
  EXPECT_EQ(bench::recording_line(std::string(40, 'm'), std::string(20, 'n'), 1.0f, 1.0f, 0.0f),
            "  " + std::string(40, 'm') + " " + std::string(20, 'n') + " wer=100.0%  cer=100.0%  rtf=0.00");

  // Two recordings of 10 s and 30 s processed in 2 s and 4 s: the lines show
  // 0.20 and 0.13, the table 6 / 40; its rates are the plain means.
  EXPECT_EQ(bench::real_time_factor(2.0f, 10.0f), 0.2f);
  EXPECT_EQ(fmt::format("{:.2f}", bench::real_time_factor(4.0f, 30.0f)), "0.13");
  // With no audio time the factor is 0 rather than a division by zero.
  EXPECT_EQ(bench::real_time_factor(3.0f, 0.0f), 0.0f);
  const std::vector<bench::Report> reports = {
      {.model = "two", .n = 2, .wer_sum = 0.1f + 0.4f, .cer_sum = 0.05f + 0.0f, .audio_s = 40.0f, .processing_s = 6.0f},
      {.model = "all-failed"},
      {.model = "no-audio", .n = 1, .wer_sum = 2.0f, .cer_sum = 1.0f, .audio_s = 0.0f, .processing_s = 1.5f},
  };
  // The table's RTF is total processing over total audio (6 / 40 = 0.15), while WER and CER are
  // sums over n: 0.5 / 2 = 25.0% and 0.05 / 2 = 2.5%. A model with n = 0 shows zeros, and zero
  // audio time shows an RTF of 0.00 even with processing time.
  EXPECT_EQ(bench::table_text(reports),
            "\n"
            "model                                 n       WER       CER      RTF\n"
            "--------------------------------------------------------------------\n"
            "two                                   2    25.0%      2.5%     0.15\n"
            "all-failed                            0     0.0%      0.0%     0.00\n"
            "no-audio                              1   200.0%    100.0%     0.00\n");
  // With no reports the table is only the leading blank line, the header and the rule.
  EXPECT_EQ(bench::table_text({}),
            "\n"
            "model                                 n       WER       CER      RTF\n"
            "--------------------------------------------------------------------\n");
}

// The command in a temporary profile, run by the test build of the program.
class BenchProfile {
 public:
  const fs::path& dir() const { return dir_; }
  // The recordings live in the temporary directory beside the profile, not inside it.
  fs::path clips() const { return tmp_.path() / "clips"; }

  // The program run is deza-vezi-test, found in the test program's own directory. DEZA_VEZI_DIR
  // and HOME both point at the temporary profile, so the user's own profile is never read.
  testkit::RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(),
                                  "transcribe", "bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions opts;
    opts.env = {"DEZA_VEZI_DIR=" + dir_.string(), "HOME=" + dir_.string(), "SPDLOG_LEVEL=info"};
    opts.cwd = tmp_.path();
    opts.timeout_ms = 60000;
    return testkit::run(argv, opts);
  }

  // An ASSERT inside a helper only returns from the helper; the test goes on after a failure here.
  void place_sparse(std::string_view id) const { ASSERT_TRUE(speech_support::place_sparse(dir_, id)) << id; }

 private:
  // tmp_ is declared before dir_, so it is built first and dir_'s initializer can use its path.
  testkit::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "profile";
};

// Succeeds only when the command exits with status 0.
bool sh(const std::vector<std::string>& argv) { return testkit::run(argv).status == 0; }

// The pipeline's text for a recording, computed here with the same model.
std::string transcript_of(const std::string& bytes) {
  // Runs the same generated transducer and Silero detector through the pipeline with callbacks
  // that do nothing. Every failure comes back as text in angle brackets, so an assertion on the
  // result shows the error.
  const auto generated = deza_vezi::build_settings::test_speech();
  if (!generated) return "<no model>";
  const stt::engine::ModelFiles files{generated->dir / "encoder.onnx", generated->dir / "decoder.onnx",
                                      generated->dir / "tokens.txt", generated->dir / "joiner.onnx", false,
                                      stt::engine::SttEngine::ParakeetTransducer};
  auto recognizer = stt::engine::Transcriber::load(files, stt::engine::EngineOpts::create(2, {}));
  if (!recognizer.ok()) return "<" + recognizer.error() + ">";
  auto detector = stt::vad::build_vad(speech_support::silero_source().string());
  if (!detector.ok()) return "<" + detector.error() + ">";
  auto job = stt::job::Job::create("t", "t", {});
  auto result = stt::pipeline::run_job(
      job, bytes, *recognizer, *detector, nullptr, [](const stt::job::Job&) {}, [](const stt::pipeline::Notice&) {},
      "t");
  return result.ok() ? result->text : "<" + result.error() + ">";
}

// Splits on any run of whitespace, as operator>> does.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The real-time factors hang on the machine's speed: they are shown as "R".
std::string masked(const std::string& out) {
  // Only a two-decimal value at the end of a line is replaced. The second pattern also swallows
  // the padding spaces after a percent sign, so the table's last column reads "% R".
  std::string text = std::regex_replace(out, std::regex("rtf=[0-9]+\\.[0-9]{2}\n"), "rtf=R\n");
  return std::regex_replace(text, std::regex("% +[0-9]+\\.[0-9]{2}\n"), "% R\n");
}

TEST(TranscribeBenchProgram, RecordingsLinesSkipsFailuresAndTheTable) {
  BenchProfile p;
  // The test needs the generated model installed in the profile; without it the test is skipped,
  // not failed.
  if (!speech_support::install_test_model_in(p.dir())) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  const fs::path c = p.clips();
  fs::create_directories(c);
  // Speech at espeak-ng's rate, the same at 8 kHz in FLAC, and stereo silence at 44.1 kHz.
  ASSERT_TRUE(sh({"espeak-ng", "-w", (c / "alpha.wav").string(), "seven green bottles standing on the wall"}));
  ASSERT_TRUE(sh({"espeak-ng", "-w", (p.dir() / "b.wav").string(), "one two three four five six"}));
  // sox resamples the second phrase to 8 kHz and writes it as FLAC, so the decoder must resample
  // and read a second format.
  ASSERT_TRUE(sh({"sox", (p.dir() / "b.wav").string(), "-r", "8000", (c / "bravo.flac").string()}));
  // sox's null input produces 1.5 seconds of stereo silence at 44.1 kHz.
  ASSERT_TRUE(sh({"sox", "-n", "-r", "44100", "-c", "2", (c / "quiet.wav").string(), "trim", "0", "1.5"}));
  // The references are built from what the pipeline itself hears, so the expected rates do not
  // hang on how accurate the test model is.
  const std::string alpha = transcript_of(testkit::read_file(c / "alpha.wav"));
  const std::string bravo = transcript_of(testkit::read_file(c / "bravo.flac"));
  const auto bravo_words = words_of(bravo);
  ASSERT_GE(bravo_words.size(), 2u) << bravo;
  ASSERT_FALSE(alpha.empty());
  // The reference of alpha is what the pipeline hears; bravo's lacks the first word it hears.
  testkit::write_file(c / "alpha.txt", alpha);
  testkit::write_file(c / "bravo.txt", bravo.substr(bravo.find(' ') + 1));
  // A punctuation-only reference against silence is expected to score 0.0% both ways.
  testkit::write_file(c / "quiet.txt", "!!!");
  // Failures: no audio in it, a directory, a dangling link, a reference that is not UTF-8.
  testkit::write_file(c / "broken.wav", "this is not audio");
  testkit::write_file(c / "broken.txt", "words");
  fs::create_directory(c / "dir.wav");
  testkit::write_file(c / "dir.txt", "words");
  // create_symlink takes the target first: ghost.wav points at nowhere.wav, which never exists.
  fs::create_symlink(c / "nowhere.wav", c / "ghost.wav");
  testkit::write_file(c / "ghost.txt", "words");
  fs::copy_file(c / "alpha.wav", c / "latin.ogg");
  // A lone 0xE9 byte is not valid UTF-8, so this reference must be refused when it is read.
  testkit::write_file(c / "latin.txt", "caf\xe9");
  // No pairs: upper-case extensions, text alone, audio alone.
  fs::copy_file(c / "alpha.wav", c / "Upper.WAV");
  testkit::write_file(c / "Upper.txt", "x");
  testkit::write_file(c / "orphan.txt", "x");
  fs::copy_file(c / "alpha.wav", c / "lonely.mp3");
  // A catalog model whose files the toolkit refuses, one not downloaded.
  p.place_sparse("parakeet-tdt-0.6b-v3");

  // The list holds an empty entry and a trailing space, parsed like parse_models; the last model
  // is not downloaded and must be skipped.
  auto r = p.run({c.string(), "--models", "test-transducer, ,parakeet-tdt-0.6b-v3 ,nemotron-3.5-streaming-0.6b",
                  "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The expected message comes from the same decoder the program uses, so it is not written out
  // here; 17 is the length of the text written to broken.wav.
  const std::string broken_error =
      stt::audio::decode_to_mono_16k(std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>("this is not audio"), 17),
                                     std::nullopt)
          .error();
  // Failures appear in pair order (broken, dir, ghost, latin) under the model being measured; the
  // recordings that succeed write nothing to the error stream.
  const std::string err_head = "loading test-transducer on CPU … ok\n"
                               "  test-transducer broken: " + broken_error + "\n"
                               "  test-transducer dir: read " + (c / "dir.wav").string() + ": Is a directory\n"
                               "  test-transducer ghost: read " + (c / "ghost.wav").string() + ": No such file or directory\n"
                               "  test-transducer latin: read " + (c / "latin.txt").string() + ": the text is not valid UTF-8\n"
                               "loading parakeet-tdt-0.6b-v3 on CPU … ";
  ASSERT_EQ(r.err.substr(0, std::min(r.err.size(), err_head.size())), err_head) << r.err;
  // The toolkit writes its own diagnostics on the error stream while it refuses the files.
  const std::string err_tail = "FAILED: sherpa-onnx failed to create the recognizer\n"
                               "skip nemotron-3.5-streaming-0.6b: not downloaded\n";
  // This guards the slicing below: if head and tail could overlap, substr would get a start past
  // the end and throw.
  ASSERT_GE(r.err.size(), err_head.size() + err_tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - err_tail.size()), err_tail) << r.err;
  // Every line between the head and the tail must come from the toolkit; an empty middle also
  // passes.
  std::istringstream toolkit_lines(r.err.substr(err_head.size(), r.err.size() - err_head.size() - err_tail.size()));
  for (std::string line; std::getline(toolkit_lines, line);)
    EXPECT_NE(line.find("sherpa-onnx/"), std::string::npos) << line;

  const float bravo_rate = 1.0f / static_cast<float>(bravo_words.size() - 1);
  const std::string bravo_pct = fmt::format("{:>5.1f}", bravo_rate * 100.0f);
  // The table's rates are the plain mean of the three per-recording rates (0, the bravo rate, 0),
  // printed at width 8.
  const std::string mean_pct = fmt::format("{:>8.1f}", (0.0f + bravo_rate + 0.0f) / 3.0f * 100.0f);
  // Seven pairs are counted, the three that pass and the four that fail; the banner lists the
  // models as parsed, yet only the model that loaded gets a table row.
  EXPECT_EQ(masked(r.out),
            "bench: 7 file(s) · provider Cpu · threads 2 · language (engine default) · diarize off · models "
            "[\"test-transducer\", \"parakeet-tdt-0.6b-v3\", \"nemotron-3.5-streaming-0.6b\"]\n"
            "\n"
            "  test-transducer                  alpha            wer=  0.0%  cer=  0.0%  rtf=R\n"
            "  test-transducer                  bravo            wer=" + bravo_pct + "%  cer=" + bravo_pct + "%  rtf=R\n"
            "  test-transducer                  quiet            wer=  0.0%  cer=  0.0%  rtf=R\n"
            "\n"
            "model                                 n       WER       CER      RTF\n"
            "--------------------------------------------------------------------\n"
            "test-transducer                       3" + mean_pct + "% " + mean_pct + "% R\n")
      << r.out;
}

TEST(TranscribeBenchProgram, AModelWhoseEveryRecordingFailsHasARowOfNothing) {
  BenchProfile p;
  if (!speech_support::install_test_model_in(p.dir())) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  fs::create_directories(p.clips());
  // 4000 zero bytes under an .opus name fail to decode, so the only recording fails.
  testkit::write_file(p.clips() / "x.opus", std::string(4000, '\0'));
  testkit::write_file(p.clips() / "x.txt", "nothing to hear");
  // Every downloaded model by default; the language goes to the recognizer and the job.
  auto r = p.run({p.clips().string(), "--threads", "1", "--language", "en"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two blank lines: one after the banner and the table's own leading one, with no recording lines
  // between them.
  EXPECT_EQ(r.out,
            "bench: 1 file(s) · provider Cpu · threads 1 · language en · diarize off · models [\"test-transducer\"]\n"
            "\n"
            "\n"
            "model                                 n       WER       CER      RTF\n"
            "--------------------------------------------------------------------\n"
            "test-transducer                       0     0.0%      0.0%     0.00\n");
  const std::string head = "loading test-transducer on CPU … ok\n  test-transducer x: ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  // The error stream holds exactly the loading line and one failure line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST(TranscribeBenchProgram, AReaderThatLeftEndsTheBenchQuietly) {
  BenchProfile p;
  if (!speech_support::install_test_model_in(p.dir())) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  fs::create_directories(p.clips());
  testkit::write_file(p.clips() / "x.opus", std::string(4000, '\0'));
  testkit::write_file(p.clips() / "x.txt", "nothing to hear");
  // The standard output is a pipe whose reader is already gone, as behind
  // `| head` once head has its lines: the banner fails to write, and no model
  // is loaded or measured after that.
  const std::string program = (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
  testkit::RunOptions opts;
  opts.env = {"DEZA_VEZI_DIR=" + p.dir().string(), "HOME=" + p.dir().string()};
  opts.timeout_ms = 60000;
  // Python closes the read end of a new pipe and hands the write end to the program as its
  // standard output.
  auto r = testkit::run({"python3", "-c",
                         "import os, subprocess, sys\n"
                         "r, w = os.pipe()\n"
                         "os.close(r)\n"
                         "sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)\n",
                         program, "transcribe", "bench", p.clips().string(), "--models",
                         "test-transducer,test-transducer", "--threads", "1"},
                        opts);
  // Exit status 0 and an empty error stream: the lost reader ends the command without an error
  // message.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The profile to run in, the arguments, and the expected message without its "error: " prefix.
struct Refusal {
  const BenchProfile* profile;
  std::vector<std::string> args;
  std::string err;
};

// Each ends the command before the banner: status 1, nothing on the output.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = c.profile->run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // The error stream must be exactly this one line.
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

TEST(TranscribeBenchProgram, FailuresBeforeAModelIsLookedFor) {
  BenchProfile bare;  // no models at all
  fs::create_directories(bare.clips());
  testkit::write_file(bare.clips() / "orphan.txt", "x");
  // A lone WAV and a lone text make no pair; the "RIFF" body is never decoded, since every refusal
  // here comes before any audio is read.
  testkit::write_file(bare.clips() / "lonely.wav", "RIFF");
  const std::string clips = bare.clips().string();
  BenchProfile vad_only;  // the voice-activity model, no transcription model
  if (!speech_support::install_test_model_in(vad_only.dir()))
    GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  // Removing the test model's directory leaves the voice-activity model as the only one in this
  // profile.
  fs::remove_all(vad_only.dir() / "models" / std::string(deza_vezi::models::kTestSpeechModel));
  fs::create_directories(vad_only.clips());
  testkit::write_file(vad_only.clips() / "a.wav", "RIFF");
  testkit::write_file(vad_only.clips() / "a.txt", "a");
  const std::string paired = vad_only.clips().string();

  const std::string none = (bare.clips() / "none").string();
  expect_refusals({
      {&bare, {none}, "read dir " + none + ": No such file or directory"},
      {&bare, {none, "--provider", "rocm"}, "unknown provider 'rocm' (cpu|coreml|cuda)"},
      {&bare, {(bare.clips() / "orphan.txt").string()}, "read dir " + clips + "/orphan.txt: Not a directory"},
      {&bare, {clips}, "no <name>.txt + audio pairs found in " + clips},
      {&bare, {paired}, "Silero VAD not downloaded — `deza-vezi model download <transcription-model>`"},
      {&vad_only, {paired}, "no transcription models to bench (none downloaded / listed)"},
  });
}

TEST(TranscribeBenchProgram, FailuresOfTheModelListThreadsAndDiarizer) {
  BenchProfile p;  // the test model and the voice-activity model
  if (!speech_support::install_test_model_in(p.dir())) GTEST_SKIP() << "python3-onnx and scripts/deps make the test model";
  fs::create_directories(p.clips());
  testkit::write_file(p.clips() / "a.wav", "RIFF");
  testkit::write_file(p.clips() / "a.txt", "a");
  const std::string paired = p.clips().string();
  expect_refusals({
      {&p, {paired, "--models", " , "}, "no transcription models to bench (none downloaded / listed)"},
      {&p, {paired, "--threads", "0"}, "--threads must be at least 1 (got 0)"},
      {&p, {paired, "--threads=-4", "--diarizer", "auto"}, "--threads must be at least 1 (got -4)"},
      {&p, {paired, "--diarizer", "Auto"}, "unknown diarizer `Auto` (auto, nemotron, pyannote)"},
      {&p, {paired, "--diarize"}, "diarization model not downloaded — `deza-vezi model download nemotron-diarization`"},
      {&p, {paired, "--diarizer", "nemotron"},
       "diarization model not downloaded — `deza-vezi model download nemotron-diarization`"},
      {&p, {paired, "--diarizer", "pyannote"},
       "diarization model not downloaded — `deza-vezi model download speaker-diarization`"},
  });

  // A streaming diarization set the loader refuses ends the command with its
  // error; asking for the other engine still names that one's set.
  p.place_sparse("nemotron-diarization");
  auto refused = p.run({paired, "--diarize"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The leading newline makes the error start a line of its own after whatever the loader wrote
  // before it.
  const std::string refusal = "\nerror: nemotron: not an npz archive: Not a zip archive\n";
  ASSERT_GE(refused.err.size(), refusal.size()) << refused.err;
  EXPECT_EQ(refused.err.substr(refused.err.size() - refusal.size()), refusal) << refused.err;
  // With only the nemotron set placed, asking for pyannote still names its own missing set.
  expect_refusals({{&p, {paired, "--diarizer", "pyannote"},
                    "diarization model not downloaded — `deza-vezi model download speaker-diarization`"}});
}

}  // namespace transcribe_bench_test
}  // namespace

}  // namespace bench_test
