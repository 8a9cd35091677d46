#include "run/announce.hpp"

#include <fmt/format.h>

#include <mutex>

#include "log.hpp"

namespace deza_vezi::run {

namespace log = reda_vovu_zira::log;
using reda_vovu_zira::host::Paths;

namespace {

std::mutex& sources_mutex() {
  static std::mutex mu;
  return mu;
}
ModelSources& current_sources() {
  static ModelSources s;
  return s;
}

std::optional<std::string> announce(const ModelCatalog* catalog, std::string_view label,
                                    const std::optional<std::string>& id, const Paths& paths,
                                    const ModelSources& sources) {
  if (!id) return std::nullopt;
  return announced(label, *id, readiness(catalog, sources, paths, *id));
}

}  // namespace

std::optional<std::string> Readiness::why_not(std::string_view id) const {
  switch (state) {
    case State::no_catalog: return std::string("is not served — this build has no model catalog yet");
    case State::not_in_catalog: return std::string("is not in the catalog — pick one from `deza-vezi model list`");
    case State::not_downloaded: return fmt::format("is not downloaded — run `deza-vezi model download {}`", id);
    case State::server_unavailable: return fmt::format("is ready but llama-server is unavailable ({})", server_error);
    case State::ready: return std::nullopt;
  }
  return std::nullopt;
}

ModelSources model_sources() {
  std::lock_guard lk(sources_mutex());
  return current_sources();
}

void set_model_sources(ModelSources sources) {
  std::lock_guard lk(sources_mutex());
  current_sources() = std::move(sources);
}

Readiness readiness(const ModelCatalog* catalog, const ModelSources& sources, const Paths& paths,
                    std::string_view id) {
  if (!catalog) return {Readiness::State::no_catalog, {}};
  if (!catalog->contains(id)) return {Readiness::State::not_in_catalog, {}};
  if (!catalog->path_if_present(paths, id)) return {Readiness::State::not_downloaded, {}};
  if (!sources.server_check) return {Readiness::State::server_unavailable, "no local model server in this build"};
  auto server = sources.server_check();
  if (!server) return {Readiness::State::server_unavailable, server.error()};
  return {Readiness::State::ready, {}};
}

std::optional<std::string> announced(std::string_view label, std::string_view id, const Readiness& readiness) {
  auto reason = readiness.why_not(id);
  if (!reason) return std::string(id);
  static auto logger = log::get("deza_vezi::run");
  logger->warn("{} off: model '{}' {}", label, id, *reason);
  return std::nullopt;
}

std::optional<std::string> inference_model(const std::optional<std::string>& model, bool inference_enabled,
                                           const Paths& paths, const ModelSources& sources) {
  if (!model || !inference_enabled) return std::nullopt;
  return announce(sources.chat.get(), "inference", model, paths, sources);
}

std::optional<std::string> decision_model(const std::optional<std::string>& decision_model, const Paths& paths,
                                          const ModelSources& sources) {
  return announce(sources.decision.get(), "decisions", decision_model, paths, sources);
}

}  // namespace deza_vezi::run
