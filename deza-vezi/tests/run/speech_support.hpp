// The speech models of the node tests: the transducer generated at build
// time and the voice-activity model, placed in a profile as finished
// downloads leave them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "models/install.hpp"
#include "node_support.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace speech_support {

inline std::filesystem::path silero_source() { return testkit::source_dir() / "testing/npm/models/silero_vad.onnx"; }

// False when this build has no generated model (python3-onnx missing) or
// scripts/deps has not placed the voice-activity model.
inline bool install_test_model_in(const std::filesystem::path& profile) {
  namespace fs = std::filesystem;
  auto generated = deza_vezi::build_settings::test_speech();
  if (!generated || !fs::exists(silero_source())) return false;
  const fs::path dir = profile / "models" / std::string(deza_vezi::models::kTestSpeechModel);
  fs::create_directories(dir);
  for (const auto& f : generated->files) fs::copy_file(generated->dir / std::string(f.name), dir / std::string(f.name));
  fs::copy_file(silero_source(), profile / "models" / "silero_vad.onnx");
  testkit::write_file(profile / "models" / "silero_vad.onnx.verified", std::string(deza_vezi::models::kTestDigest));
  return true;
}
inline bool install_test_model(const node_test::Profile& profile) { return install_test_model_in(profile.dir()); }

// A catalog entry's files as finished downloads leave them: their sizes and
// markers, no content. False for an id the test build's catalog lacks.
inline bool place_sparse(const std::filesystem::path& profile, std::string_view id) {
  namespace fs = std::filesystem;
  const auto spec = reda_vovu_zira::stt_model::catalog::spec(id, deza_vezi::models::test_speech_rows());
  if (!spec) return false;
  for (const auto& a : spec->files) {
    const fs::path file = profile / "models" / spec->dir / std::string(a.name);
    fs::create_directories(file.parent_path());
    { std::ofstream out(file); }
    fs::resize_file(file, a.size);
    testkit::write_file(file.string() + ".verified", std::string(deza_vezi::models::kTestDigest));
  }
  return true;
}

}  // namespace speech_support
