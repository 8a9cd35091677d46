// The `model` commands: the real program lists, removes and refuses over
// models installed as a finished download leaves them (a sparse file of the
// row's size and its marker, in the test build whose rows carry a test
// digest); downloads run in-process against the local test service with
// catalogs given as data.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../deza-vezi-core/tests/stt_model/speech_support.hpp"
#include "models/commands.hpp"
#include "models/install.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace model_commands_test {

namespace fs = std::filesystem;
namespace model = reda_vovu_zira::model;
namespace stt_catalog = reda_vovu_zira::stt_model::catalog;
using reda_vovu_zira::host::Paths;

const std::string kDone = "\r  done" + std::string(30, ' ') + "\n";

// The test build sits in the same directory as the program testkit reports.
std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

// A profile of the test build.
class Profile {
 public:
  const fs::path& dir() const { return tmp_.path(); }
  fs::path models() const { return dir() / "models"; }

  // Prefixes the words with "model" and sets only DEZA_VEZI_DIR, so every run reads and writes
  // this profile's directory and nothing else differs between runs.
  testkit::RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{test_program(), "model"};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions opts;
    opts.env.push_back("DEZA_VEZI_DIR=" + dir().string());
    return testkit::run(argv, opts);
  }

  // One file as a finished download leaves it, in the models directory or a model's own.
  void install_file(const fs::path& file, std::uint64_t size) const {
    // Creates an empty file and extends it with resize_file, so a multi-gigabyte row needs no
    // written data, then adds the ".verified" marker holding the test build's digest; a file whose
    // size differs from its row still does not count as installed, as ListMarksWhatIsInstalled
    // shows.
    fs::create_directories(file.parent_path());
    { std::ofstream out(file); }
    fs::resize_file(file, size);
    testkit::write_file(file.string() + ".verified", std::string(deza_vezi::models::kTestDigest));
  }
  void install_chat(std::string_view id) const {
    // The id must name a row of the chat catalog; its file name and size come from that row.
    const auto row = model::chat().spec(id);
    install_file(models() / std::string(row->file), row->size);
  }
  // A speech model or set with its own files (and the voice-activity model for a transcription model).
  void install_speech(std::string_view id) const {
    // Uses the same speech rows the test build lists, so directories, file names and sizes match
    // what `model list` and `model rm` look for.
    const auto& rows = deza_vezi::models::test_speech_rows();
    const auto spec = stt_catalog::spec(id, rows);
    for (const auto& a : spec->files) install_file(models() / spec->dir / std::string(a.name), a.size);
    // A transcription model also gets the voice-activity file at the top of the models directory;
    // diarization sets do not.
    if (spec->transcription) install_file(models() / std::string(rows.silero.name), rows.silero.size);
  }

 private:
  testkit::TempDir tmp_;
};

// Below 1,000,000,000 bytes the size is whole decimal megabytes, rounded (643,854 gives 1 MB;
// 999,999,999 gives 1000 MB, not 1.0 GB); from there it is gigabytes with one decimal
// (2,740,937,888 gives 2.7 GB), right-aligned to nine characters.
TEST(ModelSizes, MegabytesBelowAGigabyteThenGigabytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "     0 MB"},
      {643854, "     1 MB"},
      {999'999'999, "  1000 MB"},  // the division rounds
      {1'000'000'000, "   1.0 GB"},
      {2'740'937'888, "   2.7 GB"},
      {22'360'456'160, "  22.4 GB"},
      {1'234'567'890'123, "1234.6 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(deza_vezi::models::size_text(bytes), text) << bytes;
  // An id longer than 22 characters pushes the size right; it is never cut.
  EXPECT_EQ(deza_vezi::models::row_text(true, "abc", 1'000'000'000, "L"),
            "  ✓ abc                       1.0 GB  L\n");
  EXPECT_EQ(deza_vezi::models::row_text(false, "nemotron-3.5-streaming-0.6b-fp32", 5'000'000, "L"),
            "    nemotron-3.5-streaming-0.6b-fp32      5 MB  L\n");
}

// Rows keep catalog order, not size order, and a check mark marks each row whose files and markers
// are present at the row's size.
TEST(ModelProgram, ListMarksWhatIsInstalled) {
  Profile profile;
  profile.install_chat("gemma-4-e2b-q4");
  profile.install_file(profile.models() / "d1-3B-Q4_K_M.gguf", 1674456672ULL);
  profile.install_speech("canary-180m-flash");
  profile.install_speech("nemotron-diarization");
  // A file of the wrong size is not installed.
  profile.install_file(profile.models() / "Qwen3.5-4B-Q4_K_M.gguf", 12);
  auto r = profile.run({"list"});
  // The error text is streamed with the status so a failing run shows why.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "LLM\n"
            "    qwen3.5-4b-q4             2.7 GB  Qwen3.5 4B\n"
            "  ✓ gemma-4-e2b-q4            3.1 GB  Gemma 4 E2B\n"
            "    gemma-4-e4b-q4            5.0 GB  Gemma 4 E4B\n"
            "    qwen3.5-9b-q4             5.7 GB  Qwen3.5 9B\n"
            "    ornith-1.5-9b-q4          5.8 GB  Ornith 1.5 9B\n"
            "    gemma-4-12b-q4            7.1 GB  Gemma 4 12B\n"
            "    bonsai-2-27b-q2           7.6 GB  Bonsai 2 27B\n"
            "    gemma-4-26b-a4b-q4       17.0 GB  Gemma 4 26B-A4B\n"
            "    qwen3.8-27b-q4           17.6 GB  Qwen3.8 27B\n"
            "    ornith-1.5-35b-q4        21.7 GB  Ornith 1.5 35B-A3B\n"
            "    qwen3.6-35b-a3b-q4       22.4 GB  Qwen3.6 35B-A3B\n"
            "\n"
            "Decision\n"
            "    vllm-d3-nano-q8           2.6 GB  vLLM d3 nano\n"
            "  ✓ d1-3b-q4                  1.7 GB  d1 3B\n"
            "\n"
            "Transcription\n"
            "    parakeet-tdt-0.6b-v3      672 MB  Parakeet TDT 0.6b v3 (multilingual)\n"
            "  ✓ canary-180m-flash         209 MB  Canary 180m flash (EN/ES/DE/FR, forces language)\n"
            "    parakeet-tdt-0.6b-v3-fp32    2.6 GB  Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)\n"
            "    cohere-transcribe-03-2026    2.9 GB  Cohere Transcribe (14 langues, forces language)\n"
            "    nemotron-3.5-streaming-0.6b    684 MB  Nemotron-3.5 streaming 0.6b (40 locales, forces language)\n"
            "    nemotron-3.5-streaming-0.6b-fp32    2.6 GB  Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an "
            "NVIDIA GPU)\n"
            // The test build's own row: the transducer generated at build time.
            "    test-transducer             2 MB  Generated test transducer\n"
            "    speaker-diarization        34 MB  Speaker diarization (pyannote + 3D-Speaker)\n"
            "  ✓ nemotron-diarization      104 MB  Speaker diarization (Nemotron 3, up to 8 speakers)\n");
}

TEST(ModelProgram, RemoveRefuseAndUnknown) {
  Profile profile;
  profile.install_chat("qwen3.5-4b-q4");
  profile.install_speech("speaker-diarization");
  profile.install_speech("canary-180m-flash");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  // The cases run in order on one profile: the second removal of qwen3.5-4b-q4 sees the first
  // one's effect and still exits 0, while an id differing only in case is unknown and exits 1.
  const std::vector<Case> cases = {
      {{"rm", "qwen3.5-4b-q4"}, 0, "removed qwen3.5-4b-q4\n", ""},
      {{"rm", "qwen3.5-4b-q4"}, 0, "qwen3.5-4b-q4 was not downloaded\n", ""},
      {{"rm", "d1-3b-q4"}, 0, "d1-3b-q4 was not downloaded\n", ""},
      {{"rm", "speaker-diarization"}, 0, "removed speaker-diarization\n", ""},
      {{"rm", "canary-180m-flash"}, 0, "removed canary-180m-flash\n", ""},
      {{"rm", "Qwen3.5-4b-q4"}, 1, "", "error: unknown model id: Qwen3.5-4b-q4\n"},
      {{"download", "zzz"}, 1, "downloading zzz …\n", "error: unknown model id: zzz\n"},
      // This repository's rows carry no download address: refused before anything is fetched.
      {{"download", "gemma-4-e2b-q4"}, 1, "downloading gemma-4-e2b-q4 …\n",
       "error: no download source for 'gemma-4-e2b-q4' in this build\n"},
      {{"download", "nemotron-diarization"}, 1, "downloading nemotron-diarization …\n",
       "error: no download source for 'nemotron-diarization' in this build\n"},
  };
  // The command words label each failure, so a broken case is named in the test output.
  for (const auto& c : cases) {
    auto r = profile.run(c.words);
    EXPECT_EQ(r.status, c.status) << c.words[1];
    EXPECT_EQ(r.out, c.out) << c.words[1];
    EXPECT_EQ(r.err, c.err) << c.words[1];
  }
  // Removal takes both the model file and its marker.
  EXPECT_FALSE(fs::exists(profile.models() / "Qwen3.5-4B-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(profile.models() / "Qwen3.5-4B-Q4_K_M.gguf.verified"));
  EXPECT_FALSE(fs::exists(profile.models() / "speaker-diarization"));
  EXPECT_FALSE(fs::exists(profile.models() / "canary-180m-flash-int8"));
  // Canary was the only transcription model installed; speaker-diarization is a set, so removing
  // canary leaves no transcription model.
  EXPECT_FALSE(fs::exists(profile.models() / "silero_vad.onnx")) << "the last transcription model takes it along";
  // The refused download left no partial file behind.
  EXPECT_FALSE(fs::exists(profile.models() / "gemma-4-E2B-it-Q4_K_M.gguf.part"));
}

// Downloads against the local test service, the catalogs given as data.
class ModelDownloadCommand : public ::testing::Test {
 protected:
  // 17 MiB plus 3 bytes, 17,825,795 in all: below 0.05 GB, so the progress text shows 0.0/0.0 GB.
  static constexpr std::uint64_t kSize = (std::uint64_t{17} << 20) + 3;

  fetch_support::Server server;
  speech_support::TestSpeech speech{&server};
  testkit::TempDir profile;
  Paths paths{profile.path()};
  std::string digest = fetch_support::generated_digest(kSize);
  // The good address serves kSize generated bytes whose digest generated_digest gives; the cut
  // address stops after half of them.
  std::string good_url = server.url("/gen/" + std::to_string(kSize) + "/1");
  std::string cut_url = server.url("/cut/" + std::to_string(kSize) + "/" + std::to_string(kSize / 2));
  // These rows view the strings declared above them; members are built in declaration order, so
  // the URLs and digest exist before the rows and catalogs.
  std::vector<model::ModelSpec> chat_rows{{"m", "M", "m.gguf", good_url, digest, kSize},
                                          {"cut", "Cut", "cut.gguf", cut_url, digest, kSize}};
  std::string wrong_digest = std::string(64, '0');  // the rows below only view their texts
  std::vector<model::ModelSpec> decision_rows{{"d", "D", "d.gguf", good_url, wrong_digest, kSize}};
  model::Catalog chat{chat_rows};
  model::Catalog decision{decision_rows};

  // The download limits come from the test service; everything else is the catalogs as data.
  deza_vezi::models::Catalogs catalogs() {
    deza_vezi::models::Catalogs c{chat, decision, speech.rows(), {}};
    c.limits.download = server.limits();
    return c;
  }

  struct Outcome {
    reda_vovu_zira::Status status;
    std::string out;
    std::string err;
  };
  // Runs the download in this process and collects what it printed to each stream.
  Outcome download(std::string_view id) { return download(id, catalogs()); }
  Outcome download(std::string_view id, const deza_vezi::models::Catalogs& with) {
    // Both streams are captured before the call and read after it, so the status line and progress
    // text can be compared whole.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto status = deza_vezi::models::download(paths, id, with);
    Outcome o{std::move(status), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
  }
};

TEST_F(ModelDownloadCommand, ChatModelWithProgressThenSavedTo) {
  auto o = download("m");
  ASSERT_TRUE(o.status.ok()) << o.status.error();
  EXPECT_EQ(o.out, "downloading m …\nsaved to " + (profile.path() / "models" / "m.gguf").string() + "\n");
  // Progress shows 47% and 94% (8 and 16 MiB of 17 MiB), then the done line.
  EXPECT_EQ(o.err, "\r   47%  (0.0/0.0 GB)   \r   94%  (0.0/0.0 GB)   " + kDone);
}

TEST_F(ModelDownloadCommand, FailuresKeepTheDownloadsError) {
  // The "d" row's digest differs from the served content's digest, so the download ends in a
  // checksum failure and leaves no file.
  auto mismatch = download("d");
  ASSERT_FALSE(mismatch.status.ok());
  EXPECT_EQ(mismatch.out, "downloading d …\n");
  EXPECT_EQ(mismatch.status.error().rfind("checksum mismatch for ", 0), 0u) << mismatch.status.error();
  EXPECT_FALSE(fs::exists(profile.path() / "models" / "d.gguf"));

  auto cut = download("cut");
  ASSERT_FALSE(cut.status.ok());
  EXPECT_EQ(cut.out, "downloading cut …\n");
  // The cut transfer never reaches its end, so no done line is printed.
  EXPECT_EQ(cut.err.find("done"), std::string::npos) << cut.err;
  EXPECT_FALSE(fs::exists(profile.path() / "models" / "cut.gguf"));
}

TEST_F(ModelDownloadCommand, SpeechModelsSetsAndTheVoiceActivityModel) {
  const fs::path models = profile.path() / "models";
  // A model fetched file by file: one batch with the voice-activity model.
  auto o = download("canary-180m-flash");
  ASSERT_TRUE(o.status.ok()) << o.status.error();
  EXPECT_EQ(o.out, "downloading canary-180m-flash …\nsaved to " + (models / "canary-180m-flash-int8").string() + "\n");
  EXPECT_EQ(o.err, kDone);
  EXPECT_EQ(testkit::read_file(models / "silero_vad.onnx"), speech.content("", "silero_vad.onnx"));

  // A diarization set never fetches the voice-activity model.
  fs::remove(models / "silero_vad.onnx");
  fs::remove(models / "silero_vad.onnx.verified");
  o = download("speaker-diarization");
  ASSERT_TRUE(o.status.ok()) << o.status.error();
  EXPECT_EQ(o.out, "downloading speaker-diarization …\nsaved to " + (models / "speaker-diarization").string() + "\n");
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));

  // A tarball model whose files are all present: only the done lines and
  // the saved line; nothing but the missing voice-activity model is fetched.
  speech.install(models, "nemotron-3.5-streaming-0.6b", false);
  // Counts requests so the check below proves that only the missing voice-activity model was
  // fetched.
  const auto before = server.requests();
  o = download("nemotron-3.5-streaming-0.6b");
  ASSERT_TRUE(o.status.ok()) << o.status.error();
  EXPECT_EQ(o.out, "downloading nemotron-3.5-streaming-0.6b …\nsaved to " +
                       (models / "nemotron-3.5-streaming-0.6b-1120ms-int8").string() + "\n");
  // Two done lines and one more request: the present model files need nothing, the voice-activity
  // model is fetched.
  EXPECT_EQ(o.err, kDone + kDone);
  EXPECT_EQ(server.requests(), before + 1);
  EXPECT_TRUE(fs::exists(models / "silero_vad.onnx"));
}

TEST_F(ModelDownloadCommand, ATarballMissingAFileFails) {
  // The catalog lists one file more than the archive holds.
  const std::string id = "nemotron-3.5-streaming-0.6b";
  // Copies the model rows so one of them can carry a changed file list without touching the shared
  // speech rows.
  std::vector<stt_catalog::TranscriptionModel> models(speech.rows().models.begin(), speech.rows().models.end());
  // Declared outside the loop, so the list given to the row lives until the download has run.
  std::vector<stt_catalog::Artifact> files;
  for (auto& m : models) {
    if (m.id != id) continue;
    files.assign(m.files.begin(), m.files.end());
    // A file the archive does not hold: the download must fail once extraction is done.
    files.push_back({"extra.onnx", "", digest, 5});
    m.files = files;
  }
  const stt_catalog::Speech rows{models, speech.rows().diarization, speech.rows().silero};
  deza_vezi::models::Catalogs with{chat, decision, rows, {}};
  with.limits.download = server.limits();
  auto o = download(id, with);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error(), "tarball is missing 'extra.onnx' after extraction");
  EXPECT_EQ(o.out, "downloading " + id + " …\n");
  // The failed download leaves no archive in the model's directory.
  EXPECT_FALSE(fs::exists(profile.path() / "models" / "nemotron-3.5-streaming-0.6b-1120ms-int8" / ".model.tar.bz2"));
}

}  // namespace model_commands_test
}  // namespace
