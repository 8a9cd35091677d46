// Whether a chat or decision model can be served now, and the words for why
// not: one answer shared by the node's announcement, the status report and
// the terminal `chat` and `decide` commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/paths.hpp"
#include "result.hpp"

namespace deza_vezi::models {

// Whether a configured model can be served.
struct Readiness {
  // no_catalog: this build has no catalog of that kind of model yet, so no id can be checked.
  enum class State { no_catalog, not_in_catalog, not_downloaded, server_unavailable, ready };
  State state = State::not_in_catalog;
  std::string server_error;  // server_unavailable: the server check's error text

  // None when ready; otherwise the reason, to follow "model '<id>' ".
  [[nodiscard]] std::optional<std::string> why_not(std::string_view id) const;
};

// One model catalog as readiness needs it.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  // True when the catalog has a row with that id.
  [[nodiscard]] virtual bool contains(std::string_view id) const = 0;
  // The downloaded and verified file of that model in the profile, or none.
  [[nodiscard]] virtual std::optional<std::filesystem::path> path_if_present(const reda_vovu_zira::host::Paths& paths,
                                                                             std::string_view id) const = 0;
};

// The local model server program's path, or why it cannot be found.
using ServerCheck = std::function<reda_vovu_zira::Result<std::filesystem::path>()>;

// The readiness of `id` in `catalog` (none: this build has no such catalog;
// an empty check: no server program in this build).
Readiness readiness(const ModelCatalog* catalog, const ServerCheck& server_check,
                    const reda_vovu_zira::host::Paths& paths, std::string_view id);

// The file of model `id` ready to be served, or "model '{id}' {why}".
reda_vovu_zira::Result<std::filesystem::path> servable_path(const ModelCatalog& catalog,
                                                            const reda_vovu_zira::host::Paths& paths,
                                                            std::string_view id, const ServerCheck& server_check);

// The model a terminal command serves: `option` when given, else
// `configured`; with neither, `missing` is the error. Its id and the file
// ready to be served (servable_path over `catalog` in this profile).
struct Chosen {
  std::string id;
  std::filesystem::path file;
};
reda_vovu_zira::Result<Chosen> choose(const std::optional<std::string>& option,
                                      const std::optional<std::string>& configured, std::string_view missing,
                                      const ModelCatalog& catalog);

}  // namespace deza_vezi::models
