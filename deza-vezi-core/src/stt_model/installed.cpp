/*
 * Works out which speech models are installed by verifying each catalog file in place, and removes
 * installed models. present_dir is the core check: it requires the id's own files in its directory
 * and, for a transcription model, the shared voice-activity model too. The other queries build on
 * present_dir, treating any error from models_dir as "not present". remove deletes one directory,
 * and once no transcription model keeps its own files, it deletes the voice-activity model as
 * well.
 */
#include "stt_model/installed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "download/verify.hpp"

namespace reda_vovu_zira::stt_model {

namespace fs = std::filesystem;

namespace {

// These ids are the candidates default_transcription_model picks from.
constexpr std::string_view kPreferredFp32 = "nemotron-3.5-streaming-0.6b-fp32";
constexpr std::string_view kNemotron = "nemotron-3.5-streaming-0.6b";
constexpr std::string_view kParakeet = "parakeet-tdt-0.6b-v3";

bool silero_present(const fs::path& models, const Speech& rows) {
  return download::verify_present(models / std::string(rows.silero.name), rows.silero.size, rows.silero.sha256);
}

}  // namespace

bool own_files_present(const host::Paths& paths, std::string_view id, const Speech& rows) {
  auto s = catalog::spec(id, rows);
  if (!s) return false;
  // An error resolving the models directory counts as not present instead of being passed on.
  auto models = paths.models_dir();
  if (!models.ok()) return false;
  const fs::path dir = models.value() / s->dir;
  for (const auto& f : s->files)
    if (!download::verify_present(dir / std::string(f.name), f.size, f.sha256)) return false;
  return true;
}

std::optional<fs::path> present_dir(const host::Paths& paths, std::string_view id, const Speech& rows) {
  auto s = catalog::spec(id, rows);
  // spec is looked up here for its transcription flag and directory name.
  if (!s || !own_files_present(paths, id, rows)) return std::nullopt;
  auto models = paths.models_dir();
  if (!models.ok()) return std::nullopt;
  if (s->transcription && !silero_present(models.value(), rows)) return std::nullopt;
  return models.value() / s->dir;
}

bool is_downloaded(const host::Paths& paths, std::string_view id, const Speech& rows) {
  return present_dir(paths, id, rows).has_value();
}

std::optional<fs::path> path_if_present(const host::Paths& paths, std::string_view id, const Speech& rows) {
  // Diarization ids get nothing here, although present_dir accepts them.
  if (!catalog::transcription_model(id, rows)) return std::nullopt;
  return present_dir(paths, id, rows);
}

std::optional<catalog::ModelFiles> model_files(const host::Paths& paths, std::string_view id, const Speech& rows) {
  auto dir = path_if_present(paths, id, rows);
  if (!dir) return std::nullopt;
  return catalog::from_model_in_dir(id, *dir, rows);
}

std::optional<fs::path> silero_if_present(const host::Paths& paths, const Speech& rows) {
  auto models = paths.models_dir();
  if (!models.ok() || !silero_present(models.value(), rows)) return std::nullopt;
  return models.value() / std::string(rows.silero.name);
}

std::optional<DiarizationModels> diarization_if_present(const host::Paths& paths, const Speech& rows) {
  DiarizationModels out;
  // Each set is checked on its own, so either may be reported without the other.
  out.nemotron = present_dir(paths, catalog::kNemotronDiarization, rows);
  if (auto dir = present_dir(paths, catalog::kSpeakerDiarization, rows))
    out.pyannote = std::pair{*dir / "segmentation.onnx", *dir / "embedding.onnx"};
  if (!out.nemotron && !out.pyannote) return std::nullopt;
  return out;
}

// The fp32 model wins when installed; otherwise parakeet is returned only when it is present and
// the plain nemotron model is not. With nothing installed, the plain nemotron id is returned
// anyway.
std::string default_transcription_model(const host::Paths& paths, const Speech& rows) {
  if (present_dir(paths, kPreferredFp32, rows)) return std::string(kPreferredFp32);
  const bool nemotron = present_dir(paths, kNemotron, rows).has_value();
  if (!nemotron && present_dir(paths, kParakeet, rows)) return std::string(kParakeet);
  return std::string(kNemotron);
}

std::vector<std::string> downloaded_transcription_models(const host::Paths& paths, const Speech& rows) {
  std::vector<std::string> out;
  // The listing includes diarization sets, but engine_of is empty for them, so only transcription
  // models whose files resolve are kept.
  for (const auto& entry : catalog::catalog(rows))
    if (catalog::engine_of(entry.id, rows) && model_files(paths, entry.id, rows)) out.push_back(entry.id);
  return out;
}

Result<bool> remove(const host::Paths& paths, std::string_view id, const Speech& rows) {
  auto model = catalog::transcription_model(id, rows);
  std::string dir_name;
  // Transcription ids map to the model's dir, diarization ids to their own id.
  if (model)
    dir_name = std::string(model->dir);
  else if (catalog::diarization_set(id, rows))
    dir_name = std::string(id);
  else
    return fail("unknown transcription model id: {}", id);
  DV_TRY_ASSIGN(const fs::path models, paths.models_dir());
  const fs::path dir = models / dir_name;
  std::error_code ec;
  struct stat st {};
  // lstat counts a dangling symlink as existing, and remove_all then removes the link itself.
  const bool existed = ::lstat(dir.c_str(), &st) == 0;
  if (existed) {
    fs::remove_all(dir, ec);
    // A directory that did not exist is not an error; the call then returns false.
    if (ec) return fail("remove {}: {}", dir.string(), ec.message());
  }
  if (model) {
    bool any = false;
    // Only each model's own files are checked, so any other transcription model still present
    // keeps the shared voice-activity file.
    for (const auto& m : rows.models)
      if (own_files_present(paths, m.id, rows)) {
        any = true;
        break;
      }
    if (!any) {
      const fs::path silero = models / std::string(rows.silero.name);
      ::unlink(silero.c_str());
      ::unlink(download::verified_marker(silero).c_str());
    }
  }
  // Reports only whether the directory existed, whether or not the voice-activity model was
  // removed above.
  return existed;
}

}  // namespace reda_vovu_zira::stt_model
