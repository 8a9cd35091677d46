// The files of an installed transcription model as the recognizer takes them,
// and the recognizer family that reads them.
#pragma once

#include <filesystem>
#include <optional>

namespace reda_vovu_zira::stt_model::catalog {

namespace engine {
// The recognizer family; the speech engine builds a different recognizer for each.
enum class SttEngine { ParakeetTransducer, Canary, Cohere, NemotronStreaming };
}  // namespace engine

struct ModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path tokens;
  std::optional<std::filesystem::path> joiner;  // transducer models only
  bool int8 = false;                            // the encoder's file name holds ".int8."
  engine::SttEngine engine = engine::SttEngine::ParakeetTransducer;

  bool operator==(const ModelFiles&) const = default;
};

}  // namespace reda_vovu_zira::stt_model::catalog
