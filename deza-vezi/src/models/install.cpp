/*
 * Wires the local model services into the rest of the program at start-up. In a test build, the
 * chat, decision and speech catalogs are first replaced by copies of the built-in rows that carry
 * the test digest, plus a generated transducer row when the build provides one. These copies live
 * in function statics or in the kept store, so the spans handed out stay valid for the life of the
 * process. install then gives the announcement its catalog wrappers and server check, gives the
 * settings editor a membership test for each catalog, and gives the hardware facts a GPU source.
 */
#include "models/install.hpp"

#include <deque>
#include <memory>
#include <vector>

#include "build_settings.hpp"
#include "decision_model/catalog.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "stt_model/installed.hpp"
#include "edit/keys.hpp"
#include "hw.hpp"
#include "llama/discovery.hpp"
#include "run/announce.hpp"

namespace deza_vezi::models {

namespace model = reda_vovu_zira::model;
namespace stt_catalog = reda_vovu_zira::stt_model::catalog;

namespace {

// A chat or decision catalog as the announcement asks about it.
class CatalogSource final : public ModelCatalog {
 public:
  // Stores the accessor rather than a catalog reference, so each query reaches whatever catalog
  // the accessor returns at that moment.
  explicit CatalogSource(const model::Catalog& (*which)()) : which_(which) {}
  [[nodiscard]] bool contains(std::string_view id) const override { return which_().contains(id); }
  [[nodiscard]] std::optional<std::filesystem::path> path_if_present(const reda_vovu_zira::host::Paths& paths,
                                                                     std::string_view id) const override {
    return which_().path_if_present(paths, id);
  }

 private:
  const model::Catalog& (*which_)();
};

// Takes each row by value, so the built-in rows stay untouched and only the copies carry the test
// digest.
std::vector<model::ModelSpec> with_test_digest(std::span<const model::ModelSpec> rows) {
  std::vector<model::ModelSpec> out;
  for (auto row : rows) {
    row.sha256 = kTestDigest;
    out.push_back(row);
  }
  return out;
}

// Storage the test rows point into, kept for the process where a leak
// checker still reaches it (a deque: a stored vector never moves).
template <typename T>
std::vector<T>& kept(std::vector<T> v) {
  // The store is static per element type T, so artifacts, models and diarization sets each get
  // their own; the caller edits the returned reference in place.
  static std::deque<std::vector<T>> store;
  return store.emplace_back(std::move(v));
}

// Every artifact of `files` with the test digest, kept for the process.
std::span<const stt_catalog::Artifact> test_artifacts(std::span<const stt_catalog::Artifact> files) {
  // The copy is stored first and then edited, so the span returned points into the kept vector and
  // not into the caller's rows.
  auto& out = kept(std::vector<stt_catalog::Artifact>(files.begin(), files.end()));
  for (auto& a : out) a.sha256 = kTestDigest;
  return out;
}

stt_catalog::Speech make_test_speech() {
  const auto& real = stt_catalog::built_in_speech();
  // Models and diarization sets are copied into kept vectors, so the Speech built from them refers
  // to storage that outlives this function.
  auto& models = kept(std::vector<stt_catalog::TranscriptionModel>(real.models.begin(), real.models.end()));
  for (auto& m : models) {
    m.files = test_artifacts(m.files);
    // A model with an archive gets the test digest on the archive as well; rows without one are
    // left as they are.
    if (m.tarball) m.tarball->sha256 = kTestDigest;
  }
  auto& sets = kept(std::vector<stt_catalog::DiarizationSet>(real.diarization.begin(), real.diarization.end()));
  for (auto& d : sets) d.files = test_artifacts(d.files);
  stt_catalog::Artifact silero = real.silero;
  silero.sha256 = kTestDigest;
  // The transducer generated for the tests, which the toolkit loads, and the
  // size of the voice-activity model they use.
  if (auto generated = build_settings::test_speech()) {
    auto& files = kept(std::vector<stt_catalog::Artifact>());
    // The generated files keep their own digests and sizes; the second field is left empty.
    for (const auto& f : generated->files) files.push_back({f.name, "", f.sha256, f.size});
    stt_catalog::TranscriptionModel row;
    row.id = kTestSpeechModel;
    row.label = "Generated test transducer";
    row.dir = kTestSpeechModel;
    row.encoder = "encoder.onnx";
    row.decoder = "decoder.onnx";
    row.tokens = "tokens.txt";
    row.joiner = "joiner.onnx";
    row.files = files;
    row.engine = stt_catalog::engine::SttEngine::ParakeetTransducer;
    models.push_back(row);
    // The voice-activity model keeps the test digest, but takes its size from the generated build
    // settings.
    silero.size = generated->silero_size;
  }
  return stt_catalog::Speech{models, sets, silero};
}

}  // namespace

const stt_catalog::Speech& test_speech_rows() {
  // Built once, on the first call; later calls return the same object, so the spans inside it stay
  // stable.
  static const stt_catalog::Speech rows = make_test_speech();
  return rows;
}

const ModelCatalog& chat_catalog() {
  static const CatalogSource source(&model::chat);
  return source;
}

const ModelCatalog& decision_catalog() {
  static const CatalogSource source(&reda_vovu_zira::decision_model::decision);
  return source;
}

std::span<const model::ModelSpec> test_chat_rows() {
  // Built once from the built-in chat rows; the returned span points into this static vector.
  static const auto rows = with_test_digest(model::built_in_chat_rows());
  return rows;
}

std::span<const model::ModelSpec> test_decision_rows() {
  static const auto rows = with_test_digest(reda_vovu_zira::decision_model::built_in_rows());
  return rows;
}

config::SpeechCatalog speech_catalog() {
  config::SpeechCatalog catalog;
  // An id counts as known when an engine can be found for it. preferred_present asks the installer
  // for the default transcription model of the given profile directory.
  catalog.knows = [](std::string_view id) { return stt_catalog::engine_of(id).has_value(); };
  catalog.preferred_present = [](const std::filesystem::path& profile_dir) {
    return reda_vovu_zira::stt_model::default_transcription_model(reda_vovu_zira::host::Paths(profile_dir));
  };
  return catalog;
}

void install() {
  // The catalogs are swapped before the sources below are built, so every consumer sees the test
  // rows from its first query.
  if (build_settings::test_build()) {
    model::use_chat_rows(test_chat_rows());
    reda_vovu_zira::decision_model::use_rows(test_decision_rows());
    stt_catalog::use_speech(test_speech_rows());
  }
  auto sources = run::model_sources();
  sources.chat = std::make_shared<CatalogSource>(&model::chat);
  sources.decision = std::make_shared<CatalogSource>(&reda_vovu_zira::decision_model::decision);
  // Wrapped in a lambda so the check runs each time it is asked for, not once during install.
  sources.server_check = [] { return reda_vovu_zira::llama::server_check(); };
  run::set_model_sources(std::move(sources));
  // Three membership tests, in the order chat, decision, speech; each asks the catalog in use at
  // the moment of the call.
  edit::use_model_catalogs(edit::ModelCatalogs{
      [](std::string_view id) { return model::contains(id); },
      [](std::string_view id) { return reda_vovu_zira::decision_model::contains(id); },
      [](std::string_view id) { return stt_catalog::engine_of(id).has_value(); },
  });
  // The GPU is looked up each time the hardware facts ask for it; when no device is found, the
  // source returns none, and a found device is passed on as its two reported values.
  reda_vovu_zira::hw::set_gpu_source([]() -> std::optional<reda_vovu_zira::hw::Gpu> {
    auto gpu = reda_vovu_zira::llama::discovery::gpu_device_info();
    if (!gpu) return std::nullopt;
    return reda_vovu_zira::hw::Gpu{gpu->first, gpu->second};
  });
}

}  // namespace deza_vezi::models
