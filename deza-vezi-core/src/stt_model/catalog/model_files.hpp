// The recognizer family of a transcription model and the resolved files of an
// installed one: plain types shared by the speech catalog and the speech engine.
#pragma once

#include <filesystem>
#include <optional>

namespace reda_vovu_zira::stt_model::catalog {

namespace engine {

// The recognizer family; the speech engine builds a different recognizer for each.
enum class SttEngine {
  ParakeetTransducer,
  Canary,
  Cohere,
  NemotronStreaming,
};

}  // namespace engine

using engine::SttEngine;

// The files of an installed transcription model, every path already joined to
// the model's directory.
struct ModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path tokens;
  std::optional<std::filesystem::path> joiner;
  // True when the encoder's file name contains ".int8.".
  bool int8 = false;
  SttEngine engine = SttEngine::ParakeetTransducer;

  bool operator==(const ModelFiles&) const = default;
};

}  // namespace reda_vovu_zira::stt_model::catalog
