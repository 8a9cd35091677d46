/*
 * Implements the `model` commands over three catalogs. Each command that takes no paths or
 * catalogs first builds the profile's paths from the configuration directory and takes the
 * catalogs in use, then calls the overload that takes both, which lets tests pass their own rows.
 * resolve decides which catalog owns an id, and download and remove branch on that kind: chat and
 * decision go through the shared model catalog interface, speech through the speech-model
 * installer. Every line of output is written once, whole, through the descriptor-level writers.
 */
#include "models/commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "config/paths.hpp"
#include "decision_model/catalog.hpp"
#include "download/fetch.hpp"
#include "models/output.hpp"
#include "stt_model/installed.hpp"
#include "utf8.hpp"

namespace deza_vezi::models {

namespace fs = std::filesystem;
namespace model = reda_vovu_zira::model;
namespace stt_model = reda_vovu_zira::stt_model;
namespace stt_catalog = reda_vovu_zira::stt_model::catalog;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using reda_vovu_zira::host::Paths;

namespace {

// The profile's paths are rooted at the configuration directory; a failure to find that directory
// is passed up unchanged.
Result<Paths> model_profile_paths() {
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  return Paths(std::move(dir));
}

// Finds an id by a linear scan of the speech catalog's rows, returning true at the first row whose
// id matches.
bool model_speech_listed(std::string_view id, const stt_catalog::Speech& speech) {
  for (const auto& row : stt_catalog::catalog(speech))
    if (row.id == id) return true;
  return false;
}

// Appends one row per listed model, marked as downloaded when the catalog finds that model's file
// in the profile.
void model_list_rows(std::string& text, const model::Catalog& catalog, const Paths& paths) {
  for (const auto& row : catalog.listing())
    text += row_text(catalog.path_if_present(paths, row.id).has_value(), row.id, row.size, row.label);
}

}  // namespace

// The limits member is brace-initialised empty, so downloads run with default-constructed install
// limits.
Catalogs catalogs_in_use() {
  return Catalogs{model::chat(), reda_vovu_zira::decision_model::decision(), stt_catalog::speech(), {}};
}

// An id present in several catalogs resolves to the first one in this order, so a chat id shadows
// the same id in decision or speech.
Result<Kind> resolve(std::string_view id, const Catalogs& catalogs) {
  if (catalogs.chat.contains(id)) return Kind::chat;
  if (catalogs.decision.contains(id)) return Kind::decision;
  if (model_speech_listed(id, catalogs.speech)) return Kind::speech;
  return fail("unknown model id: {}", id);
}

// Example: 850,000,000 bytes gives "   850 MB"; 999,999,999 bytes is still below the threshold and
// rounds to "  1000 MB"; 1,500,000,000 bytes gives "   1.5 GB". The right-aligned width of six
// keeps the unit column lined up.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1'000'000'000ULL) return fmt::format("{:>6.0f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:>6.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string row_text(bool downloaded, std::string_view id, std::uint64_t size, std::string_view label) {
  return fmt::format("  {} {:<22} {}  {}\n", downloaded ? "✓" : " ", id, size_text(size), label);
}

Status list() {
  DV_TRY_ASSIGN(const Paths paths, model_profile_paths());
  return list(paths, catalogs_in_use());
}

// Builds the whole listing in one string so it is written in a single call. Speech rows use the
// installer's own downloaded check rather than a catalog path lookup.
Status list(const Paths& paths, const Catalogs& catalogs) {
  std::string text = "LLM\n";
  model_list_rows(text, catalogs.chat, paths);
  text += "\nDecision\n";
  model_list_rows(text, catalogs.decision, paths);
  text += "\nTranscription\n";
  for (const auto& row : stt_catalog::catalog(catalogs.speech))
    text += row_text(stt_model::is_downloaded(paths, row.id, catalogs.speech), row.id, row.size, row.label);
  to_stdout(text);
  return {};
}

Status download(std::string_view id) {
  DV_TRY_ASSIGN(const Paths paths, model_profile_paths());
  return download(paths, id, catalogs_in_use());
}

// The "downloading" line is printed before the id is resolved, so an unknown id still shows it
// ahead of the error.
Status download(const Paths& paths, std::string_view id, const Catalogs& catalogs) {
  to_stdout(fmt::format("downloading {} …\n", id));
  DV_TRY_ASSIGN(const Kind kind, resolve(id, catalogs));
  const reda_vovu_zira::download::Progress progress = reda_vovu_zira::download::print_progress;
  if (kind != Kind::speech) {
    const auto& catalog = kind == Kind::chat ? catalogs.chat : catalogs.decision;
    DV_TRY_ASSIGN(const std::string path, catalog.download(paths, id, progress, catalogs.limits.download));
    to_stdout(fmt::format("saved to {}\n", path));
    return {};
  }
  // The printed location is the model's directory under the models directory, converted lossily to
  // UTF-8 so that a path that is not valid UTF-8 still prints.
  const auto spec = stt_catalog::spec(id, catalogs.speech);
  if (!spec) return fail("unknown transcription model id: {}", id);
  DV_TRY(stt_model::install(paths, id, progress, catalogs.speech, catalogs.limits));
  DV_TRY_ASSIGN(const fs::path models, paths.models_dir());
  to_stdout(fmt::format("saved to {}\n", reda_vovu_zira::utf8::lossy((models / spec->dir).native())));
  return {};
}

Status remove(std::string_view id) {
  DV_TRY_ASSIGN(const Paths paths, model_profile_paths());
  return remove(paths, id, catalogs_in_use());
}

Status remove(const Paths& paths, std::string_view id, const Catalogs& catalogs) {
  DV_TRY_ASSIGN(const Kind kind, resolve(id, catalogs));
  // Holds the result of whichever catalog's remove runs; an error from it is passed up by the next
  // step, and false means there was nothing to delete.
  Result<bool> removed = false;
  switch (kind) {
    case Kind::chat: removed = catalogs.chat.remove(paths, id); break;
    case Kind::decision: removed = catalogs.decision.remove(paths, id); break;
    case Kind::speech: removed = stt_model::remove(paths, id, catalogs.speech); break;
  }
  DV_TRY_ASSIGN(const bool deleted, std::move(removed));
  to_stdout(deleted ? fmt::format("removed {}\n", id) : fmt::format("{} was not downloaded\n", id));
  return {};
}

}  // namespace deza_vezi::models
