// The speech catalog's rows and lookups, and which speech models count as
// installed in a profile (files, voice-activity model, default, removal).
#include <gtest/gtest.h>

#include "download/verify.hpp"
#include "speech_support.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "stt_model/installed.hpp"

namespace stt_model_catalog_test {

namespace {
namespace stt_catalog_test {

namespace fs = std::filesystem;
namespace catalog = reda_vovu_zira::stt_model::catalog;
namespace stt = reda_vovu_zira::stt_model;
using catalog::engine::SttEngine;
using reda_vovu_zira::host::Paths;
using reda_vovu_zira::model::CatalogEntry;

TEST(SttCatalog, TheRealRows) {
  const auto listing = catalog::catalog();
  const std::vector<CatalogEntry> expected{
      {"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6b v3 (multilingual)", 652184281ULL + 11845275 + 6355277 + 93939 + 643854},
      {"canary-180m-flash", "Canary 180m flash (EN/ES/DE/FR, forces language)", 132678643ULL + 74437848 + 53555 + 643854},
      {"parakeet-tdt-0.6b-v3-fp32", "Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)",
       41766257ULL + 2435420160 + 47233743 + 25286330 + 93939 + 643854},
      {"cohere-transcribe-03-2026", "Cohere Transcribe (14 langues, forces language)",
       3090822ULL + 2731503072 + 153250705 + 207437 + 643854},
      {"nemotron-3.5-streaming-0.6b", "Nemotron-3.5 streaming 0.6b (40 locales, forces language)",
       657601521ULL + 14978075 + 9504438 + 131440 + 643854},
      {"nemotron-3.5-streaming-0.6b-fp32", "Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an NVIDIA GPU)",
       42247583ULL + 2454405120 + 59764944 + 37824291 + 131440 + 643854},
      {"speaker-diarization", "Speaker diarization (pyannote + 3D-Speaker)", 34274077ULL},
      {"nemotron-diarization", "Speaker diarization (Nemotron 3, up to 8 speakers)", 103869029ULL},
  };
  EXPECT_EQ(listing, expected);

  EXPECT_EQ(catalog::engine_of("canary-180m-flash"), SttEngine::Canary);
  EXPECT_EQ(catalog::engine_of("cohere-transcribe-03-2026"), SttEngine::Cohere);
  EXPECT_EQ(catalog::engine_of("nemotron-3.5-streaming-0.6b"), SttEngine::NemotronStreaming);
  EXPECT_EQ(catalog::engine_of("parakeet-tdt-0.6b-v3-fp32"), SttEngine::ParakeetTransducer);
  EXPECT_FALSE(catalog::engine_of("speaker-diarization"));
  EXPECT_FALSE(catalog::transcription_model("nemotron-diarization"));
  EXPECT_FALSE(catalog::transcription_model("Canary-180m-flash"));

  EXPECT_EQ(catalog::tarball_of("cohere-transcribe-03-2026")->size, 1699791751ULL);
  EXPECT_EQ(catalog::tarball_of("nemotron-3.5-streaming-0.6b")->size, 475276334ULL);
  EXPECT_FALSE(catalog::tarball_of("parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(catalog::tarball_of("speaker-diarization"));

  auto s = catalog::spec("parakeet-tdt-0.6b-v3-fp32");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dir, "parakeet-tdt-0.6b-v3-fp32");
  EXPECT_TRUE(s->transcription);
  std::vector<std::string> names;
  for (const auto& a : s->files) names.emplace_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"encoder.onnx", "encoder.weights", "decoder.onnx", "joiner.onnx", "tokens.txt"}));
  auto d = catalog::spec("nemotron-diarization");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dir, "nemotron-diarization");
  EXPECT_FALSE(d->transcription);
  EXPECT_FALSE(catalog::spec("whisper"));

  auto canary = catalog::from_model_in_dir("canary-180m-flash", "/m/c");
  ASSERT_TRUE(canary);
  EXPECT_EQ(*canary, (catalog::ModelFiles{"/m/c/encoder.int8.onnx", "/m/c/decoder.int8.onnx", "/m/c/tokens.txt",
                                          std::nullopt, true, SttEngine::Canary}));
  auto fp32 = catalog::from_model_in_dir("parakeet-tdt-0.6b-v3-fp32", "/m/p");
  ASSERT_TRUE(fp32);
  EXPECT_EQ(fp32->joiner, fs::path("/m/p/joiner.onnx"));
  EXPECT_FALSE(fp32->int8);
  EXPECT_FALSE(catalog::from_model_in_dir("speaker-diarization", "/m/s"));

  // No address or digest of this build is invented.
  const auto& real = catalog::built_in_speech();
  EXPECT_EQ(real.silero.size, 643854u);
  for (const auto& m : real.models) {
    for (const auto& a : m.files) {
      EXPECT_TRUE(a.url.empty() && a.sha256.empty()) << m.id << " " << a.name;
    }
    if (m.tarball) {
      EXPECT_TRUE(m.tarball->url.empty() && m.tarball->sha256.empty());
    }
  }
}

TEST(SttInstalled, AModelNeedsItsFilesAndTheVoiceActivityModel) {
  speech_support::TestSpeech speech;
  const auto& rows = speech.rows();
  testkit::TempDir profile;
  Paths paths(profile.path());
  const fs::path models = profile / "models";
  const std::string id = "parakeet-tdt-0.6b-v3";

  EXPECT_FALSE(stt::own_files_present(paths, id, rows));
  EXPECT_EQ(stt::default_transcription_model(paths, rows), "nemotron-3.5-streaming-0.6b");
  speech.install(models, id, false);
  EXPECT_TRUE(stt::own_files_present(paths, id, rows));
  EXPECT_FALSE(stt::present_dir(paths, id, rows)) << "silero_vad.onnx is missing";
  EXPECT_FALSE(stt::is_downloaded(paths, id, rows));
  EXPECT_FALSE(stt::model_files(paths, id, rows));
  EXPECT_FALSE(stt::silero_if_present(paths, rows));

  speech.put(models, rows.silero);
  const fs::path dir = models / "parakeet-tdt-0.6b-v3-int8";
  EXPECT_EQ(stt::present_dir(paths, id, rows), dir);
  EXPECT_EQ(stt::path_if_present(paths, id, rows), dir);
  EXPECT_EQ(stt::silero_if_present(paths, rows), models / "silero_vad.onnx");
  auto files = stt::model_files(paths, id, rows);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->joiner, dir / "joiner.int8.onnx");
  EXPECT_TRUE(files->int8);
  EXPECT_EQ(stt::default_transcription_model(paths, rows), id);
  EXPECT_EQ(stt::downloaded_transcription_models(paths, rows), std::vector<std::string>{id});

  // A file one byte short makes the model absent, even with a good marker.
  const std::string tokens = testkit::read_file(dir / "tokens.txt");
  testkit::write_file(dir / "tokens.txt", tokens.substr(1));
  testkit::write_file(dir / "tokens.txt.verified", testkit::read_file(dir / "tokens.txt.verified"));
  EXPECT_FALSE(stt::own_files_present(paths, id, rows));
  testkit::write_file(dir / "tokens.txt", tokens);
  // A wrong marker is rewritten after a good hash.
  testkit::write_file(dir / "tokens.txt.verified", std::string(64, 'f'));
  EXPECT_TRUE(stt::own_files_present(paths, id, rows));
  EXPECT_EQ(testkit::read_file(dir / "tokens.txt.verified"), fetch_support::sha256_of(tokens));

  // The fp32 Nemotron wins; the int8 one beats Parakeet.
  speech.install(models, "nemotron-3.5-streaming-0.6b");
  EXPECT_EQ(stt::default_transcription_model(paths, rows), "nemotron-3.5-streaming-0.6b");
  speech.install(models, "nemotron-3.5-streaming-0.6b-fp32");
  EXPECT_EQ(stt::default_transcription_model(paths, rows), "nemotron-3.5-streaming-0.6b-fp32");
  EXPECT_EQ(stt::downloaded_transcription_models(paths, rows),
            (std::vector<std::string>{id, "nemotron-3.5-streaming-0.6b", "nemotron-3.5-streaming-0.6b-fp32"}));
  EXPECT_FALSE(stt::path_if_present(paths, "whisper", rows));
}

TEST(SttInstalled, DiarizationSets) {
  speech_support::TestSpeech speech;
  const auto& rows = speech.rows();
  testkit::TempDir profile;
  Paths paths(profile.path());
  const fs::path models = profile / "models";
  EXPECT_FALSE(stt::diarization_if_present(paths, rows));
  speech.install(models, "speaker-diarization");
  auto sets = stt::diarization_if_present(paths, rows);
  ASSERT_TRUE(sets);
  EXPECT_FALSE(sets->nemotron);
  EXPECT_EQ(sets->pyannote, std::pair(models / "speaker-diarization" / "segmentation.onnx",
                                      models / "speaker-diarization" / "embedding.onnx"));
  speech.install(models, "nemotron-diarization");
  EXPECT_TRUE(stt::is_downloaded(paths, "nemotron-diarization", rows)) << "no voice-activity model needed";
  EXPECT_FALSE(stt::path_if_present(paths, "nemotron-diarization", rows)) << "not a transcription model";
  EXPECT_EQ(stt::diarization_if_present(paths, rows)->nemotron, models / "nemotron-diarization");
}

TEST(SttInstalled, RemovalKeepsTheVoiceActivityModelWhileAModelRemains) {
  speech_support::TestSpeech speech;
  const auto& rows = speech.rows();
  testkit::TempDir profile;
  Paths paths(profile.path());
  const fs::path models = profile / "models";
  const fs::path silero = models / "silero_vad.onnx";
  speech.install(models, "parakeet-tdt-0.6b-v3");
  speech.install(models, "canary-180m-flash");
  testkit::write_file(models / "silero_vad.onnx.verified", std::string(rows.silero.sha256));

  auto removed = stt::remove(paths, "canary-180m-flash", rows);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(models / "canary-180m-flash-int8"));
  EXPECT_TRUE(fs::exists(silero)) << "Parakeet still needs it";

  // A diarization set's removal never touches it.
  speech.install(models, "speaker-diarization");
  EXPECT_TRUE(*stt::remove(paths, "speaker-diarization", rows));
  EXPECT_TRUE(fs::exists(silero));

  removed = stt::remove(paths, "parakeet-tdt-0.6b-v3", rows);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(silero)) << "the last transcription model took it along";
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx.verified"));

  removed = stt::remove(paths, "parakeet-tdt-0.6b-v3", rows);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  auto unknown = stt::remove(paths, "whisper", rows);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown transcription model id: whisper");
}

}  // namespace stt_catalog_test
}  // namespace

}  // namespace stt_model_catalog_test
