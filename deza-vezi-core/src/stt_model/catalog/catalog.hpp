// The speech catalog: the transcription models, the two speaker-diarization
// sets and the voice-activity model every transcription model needs. Constant
// rows; the program may install other rows at start-up (the test build does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalog.hpp"
#include "stt_model/catalog/model_files.hpp"

namespace reda_vovu_zira::stt_model::catalog {

// One downloadable file of a speech model. An empty `url` means this build
// has no download source for it.
struct Artifact {
  std::string_view name;
  std::string_view url;
  std::string_view sha256;
  std::uint64_t size = 0;
};

// A model shipped as one bzip2-compressed tar archive.
struct Tarball {
  std::string_view url;
  std::string_view sha256;
  std::uint64_t size = 0;
};

struct TranscriptionModel {
  std::string_view id;
  std::string_view label;
  std::string_view dir;
  std::string_view encoder;
  std::string_view decoder;
  std::string_view tokens;
  std::span<const Artifact> files;
  std::optional<std::string_view> joiner;
  std::optional<Tarball> tarball;
  engine::SttEngine engine = engine::SttEngine::ParakeetTransducer;
};

// A speaker-diarization set; its directory name is its id.
struct DiarizationSet {
  std::string_view id;
  std::string_view label;
  std::span<const Artifact> files;
};

inline constexpr std::string_view kNemotronDiarization = "nemotron-diarization";
inline constexpr std::string_view kSpeakerDiarization = "speaker-diarization";
inline constexpr std::string_view kSilero = "silero_vad.onnx";

// Every row of a speech catalog.
struct Speech {
  std::span<const TranscriptionModel> models;
  std::span<const DiarizationSet> diarization;  // "speaker-diarization", then "nemotron-diarization"
  Artifact silero;
};

// The rows compiled into this program (the build's data file).
const Speech& built_in_speech();
// The speech catalog in use: the built-in rows unless use_speech replaced them.
const Speech& speech();
// Replaces the rows; call once at start-up, before any thread runs. The rows
// must live for the rest of the process.
void use_speech(const Speech& rows);

// What downloading a speech id takes: its directory name, its files, and
// whether it is a transcription model (false: a diarization set).
struct DownloadSpec {
  std::string dir;
  std::vector<Artifact> files;
  bool transcription = false;
};

std::optional<TranscriptionModel> transcription_model(std::string_view id, const Speech& rows = speech());
std::optional<engine::SttEngine> engine_of(std::string_view id, const Speech& rows = speech());
std::optional<Tarball> tarball_of(std::string_view id, const Speech& rows = speech());
std::optional<DiarizationSet> diarization_set(std::string_view id, const Speech& rows = speech());
std::optional<DownloadSpec> spec(std::string_view id, const Speech& rows = speech());
// The speech listing: the transcription models in order (their files plus the
// voice-activity model), then the diarization sets.
std::vector<model::CatalogEntry> catalog(const Speech& rows = speech());
// The files of transcription model `id` with every name joined to `dir`.
std::optional<ModelFiles> from_model_in_dir(std::string_view id, const std::filesystem::path& dir,
                                            const Speech& rows = speech());

}  // namespace reda_vovu_zira::stt_model::catalog
