// Which chat model and which decision model the node announces in its
// presence address: a configured model is announced only when it is ready
// (in its catalog, downloaded, and the local model server can be found);
// otherwise the reason is logged and nothing is announced.
//
// The model catalogs and the server check belong to the local model
// subsystem; it installs them with set_model_sources. Until it does, no model
// is known to any catalog, so none is announced.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/paths.hpp"
#include "models/readiness.hpp"
#include "result.hpp"

namespace deza_vezi::run {

// Readiness and the catalog interface live with the model commands, which
// answer the same question for `chat` and `decide`.
using models::ModelCatalog;
using models::Readiness;

// Where readiness comes from: the chat and decision catalogs and the check
// that finds the local model server program (its path, or why not).
struct ModelSources {
  std::shared_ptr<const ModelCatalog> chat;
  std::shared_ptr<const ModelCatalog> decision;
  std::function<reda_vovu_zira::Result<std::filesystem::path>()> server_check;
};

// The installed sources (empty until the model subsystem installs them).
ModelSources model_sources();
void set_model_sources(ModelSources sources);

// The readiness of `id` in `catalog` (none: this build has no such catalog).
Readiness readiness(const ModelCatalog* catalog, const ModelSources& sources,
                    const reda_vovu_zira::host::Paths& paths, std::string_view id);

// A copy of `id` when `readiness` is ready; otherwise logs the warning
// "{label} off: model '{id}' {reason}" and returns none.
std::optional<std::string> announced(std::string_view label, std::string_view id, const Readiness& readiness);

// The chat model to announce: none without a `model` setting or with
// inference switched off (nothing logged); otherwise announced("inference", ...).
std::optional<std::string> inference_model(const std::optional<std::string>& model, bool inference_enabled,
                                           const reda_vovu_zira::host::Paths& paths,
                                           const ModelSources& sources = model_sources());

// The decision model to announce: none without a `decision_model` setting;
// otherwise announced("decisions", ...). No switch enables it.
std::optional<std::string> decision_model(const std::optional<std::string>& decision_model,
                                          const reda_vovu_zira::host::Paths& paths,
                                          const ModelSources& sources = model_sources());

// The same two, reading the node's settings.
template <class Config>
  requires requires(const Config& c) {
    c.model;
    c.inference_enabled;
  }
std::optional<std::string> inference_model(const Config& config, const reda_vovu_zira::host::Paths& paths) {
  return inference_model(config.model, config.inference_enabled, paths);
}
template <class Config>
  requires requires(const Config& c) { c.decision_model; }
std::optional<std::string> decision_model(const Config& config, const reda_vovu_zira::host::Paths& paths) {
  return decision_model(config.decision_model, paths);
}

}  // namespace deza_vezi::run
