// The speech models of the node tests: the transducer generated at build
// time and the voice-activity model, placed in a profile as finished
// downloads leave them.
#pragma once

#include <filesystem>
#include <string>

#include "build_settings.hpp"
#include "models/install.hpp"
#include "node_support.hpp"

namespace speech_support {

inline std::filesystem::path silero_source() { return testkit::source_dir() / "testing/npm/models/silero_vad.onnx"; }

// False when this build has no generated model (python3-onnx missing) or
// scripts/deps has not placed the voice-activity model.
inline bool install_test_model(const node_test::Profile& profile) {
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

}  // namespace speech_support
