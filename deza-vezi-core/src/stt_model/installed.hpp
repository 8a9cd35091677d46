// Which speech models are installed in the profile's models directory: a
// model's directory holds its verified files, and a transcription model also
// needs the shared voice-activity model beside the directories. Presence
// checks never fail (any problem means not installed) and may hash a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/paths.hpp"
#include "result.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace reda_vovu_zira::stt_model {

// The installed diarization sets.
struct DiarizationModels {
  std::optional<std::filesystem::path> nemotron;  // the "nemotron-diarization" directory
  // "segmentation.onnx" and "embedding.onnx" of the "speaker-diarization" directory.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pyannote;
  bool operator==(const DiarizationModels&) const = default;
};

using catalog::Speech;
using catalog::speech;

// Every file of the id's list verifies in its directory (false for an unknown id).
bool own_files_present(const host::Paths& paths, std::string_view id, const Speech& rows = speech());
// The id's directory when its own files are present and, for a transcription
// model, the voice-activity model verifies too.
std::optional<std::filesystem::path> present_dir(const host::Paths& paths, std::string_view id,
                                                 const Speech& rows = speech());
bool is_downloaded(const host::Paths& paths, std::string_view id, const Speech& rows = speech());
// present_dir for transcription model ids only.
std::optional<std::filesystem::path> path_if_present(const host::Paths& paths, std::string_view id,
                                                     const Speech& rows = speech());
std::optional<catalog::ModelFiles> model_files(const host::Paths& paths, std::string_view id,
                                               const Speech& rows = speech());
std::optional<std::filesystem::path> silero_if_present(const host::Paths& paths, const Speech& rows = speech());
std::optional<DiarizationModels> diarization_if_present(const host::Paths& paths, const Speech& rows = speech());
// The installed model to prefer, or "nemotron-3.5-streaming-0.6b".
std::string default_transcription_model(const host::Paths& paths, const Speech& rows = speech());
// The listing's ids that have an engine and whose files resolve.
std::vector<std::string> downloaded_transcription_models(const host::Paths& paths, const Speech& rows = speech());

// Deletes the id's directory: true when it existed. Removing the last
// installed transcription model also removes the voice-activity model.
Result<bool> remove(const host::Paths& paths, std::string_view id, const Speech& rows = speech());

}  // namespace reda_vovu_zira::stt_model
