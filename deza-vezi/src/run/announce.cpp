/*
 * Decides which configured chat and decision models the node announces, guarding one process-wide
 * set of model sources with a mutex. Readers get a copy taken under the lock, so a later
 * set_model_sources never changes sources a caller already holds. A model id is returned only when
 * readiness in its catalog reports no reason against it; otherwise the reason is logged as a
 * warning.
 */
#include "run/announce.hpp"

#include <fmt/format.h>

#include <mutex>

#include "log.hpp"

namespace deza_vezi::run {

namespace log = reda_vovu_zira::log;
using reda_vovu_zira::host::Paths;

namespace {

// Both statics are created on first use, so any thread can call these accessors before anything
// has been installed.
std::mutex& sources_mutex() {
  static std::mutex mu;
  return mu;
}
ModelSources& current_sources() {
  static ModelSources s;
  return s;
}

// Common to both kinds: no id means nothing to announce and nothing logged.
std::optional<std::string> announce(const ModelCatalog* catalog, std::string_view label,
                                    const std::optional<std::string>& id, const Paths& paths,
                                    const ModelSources& sources) {
  if (!id) return std::nullopt;
  return announced(label, *id, readiness(catalog, sources, paths, *id));
}

}  // namespace

ModelSources model_sources() {
  // Returns a copy made under the lock, so callers keep consistent sources while another thread
  // installs new ones.
  std::lock_guard lk(sources_mutex());
  return current_sources();
}

void set_model_sources(ModelSources sources) {
  std::lock_guard lk(sources_mutex());
  current_sources() = std::move(sources);
}

Readiness readiness(const ModelCatalog* catalog, const ModelSources& sources, const Paths& paths,
                    std::string_view id) {
  return models::readiness(catalog, sources.server_check, paths, id);
}

std::optional<std::string> announced(std::string_view label, std::string_view id, const Readiness& readiness) {
  auto reason = readiness.why_not(id);
  if (!reason) return std::string(id);
  // Created once, on the first model found not ready.
  static auto logger = log::get("deza_vezi::run");
  logger->warn("{} off: model '{}' {}", label, id, *reason);
  return std::nullopt;
}

std::optional<std::string> inference_model(const std::optional<std::string>& model, bool inference_enabled,
                                           const Paths& paths, const ModelSources& sources) {
  if (!model || !inference_enabled) return std::nullopt;
  // A null catalog is passed through unchanged and left to readiness to judge.
  return announce(sources.chat.get(), "inference", model, paths, sources);
}

std::optional<std::string> decision_model(const std::optional<std::string>& decision_model, const Paths& paths,
                                          const ModelSources& sources) {
  return announce(sources.decision.get(), "decisions", decision_model, paths, sources);
}

}  // namespace deza_vezi::run
