/*
 * Decides whether a model id can be served and puts into words why not. readiness runs its checks
 * in a fixed order and stops at the first failure: a catalog exists, it lists the id, the file is
 * in the profile, a server check exists, and that check passes. servable_path turns a failed state
 * into a "model '<id>' …" error, and otherwise looks the path up again. choose picks the id from
 * the option or the configuration, then hands it to servable_path with the profile's paths and the
 * local server check.
 */
#include "models/readiness.hpp"

#include <fmt/format.h>

#include "config/paths.hpp"
#include "llama/discovery.hpp"

namespace deza_vezi::models {

using reda_vovu_zira::fail;
using reda_vovu_zira::host::Paths;

// Each state maps to the tail of the message; the download hint names the id, so the printed
// command can be run as shown.
std::optional<std::string> Readiness::why_not(std::string_view id) const {
  switch (state) {
    case State::no_catalog: return std::string("is not served — this build has no model catalog yet");
    case State::not_in_catalog: return std::string("is not in the catalog — pick one from `deza-vezi model list`");
    case State::not_downloaded: return fmt::format("is not downloaded — run `deza-vezi model download {}`", id);
    case State::server_unavailable: return fmt::format("is ready but llama-server is unavailable ({})", server_error);
    case State::ready: return std::nullopt;
  }
  // Only reached for a value outside the listed states, which then reads as having no reason.
  return std::nullopt;
}

Readiness readiness(const ModelCatalog* catalog, const ServerCheck& server_check, const Paths& paths,
                    std::string_view id) {
  if (!catalog) return {Readiness::State::no_catalog, {}};
  if (!catalog->contains(id)) return {Readiness::State::not_in_catalog, {}};
  if (!catalog->path_if_present(paths, id)) return {Readiness::State::not_downloaded, {}};
  // An empty ServerCheck means this build has no server program; it is reported as unavailable
  // with a fixed text instead of being called.
  if (!server_check) return {Readiness::State::server_unavailable, "no local model server in this build"};
  auto server = server_check();
  if (!server) return {Readiness::State::server_unavailable, server.error()};
  return {Readiness::State::ready, {}};
}

reda_vovu_zira::Result<std::filesystem::path> servable_path(const ModelCatalog& catalog, const Paths& paths,
                                                            std::string_view id, const ServerCheck& server_check) {
  const Readiness ready = readiness(&catalog, server_check, paths, id);
  if (auto why = ready.why_not(id)) return fail("model '{}' {}", id, *why);
  // The file may have gone since it was checked.
  auto path = catalog.path_if_present(paths, id);
  if (!path) return fail("model '{}' is not downloaded", id);
  return std::move(*path);
}

reda_vovu_zira::Result<Chosen> choose(const std::optional<std::string>& option,
                                      const std::optional<std::string>& configured, std::string_view missing,
                                      const ModelCatalog& catalog) {
  // An option that is present wins even when it is empty; only a missing option falls back to the
  // configured id.
  const std::optional<std::string>& id = option ? option : configured;
  if (!id) return fail(std::string(missing));
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  DV_TRY_ASSIGN(auto file, servable_path(catalog, Paths(std::move(dir)), *id,
                                         [] { return reda_vovu_zira::llama::server_check(); }));
  return Chosen{*id, std::move(file)};
}

}  // namespace deza_vezi::models
