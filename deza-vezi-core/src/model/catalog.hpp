// The chat model catalog: the single-file models the node serves for
// streamed inference, known by id, and when one counts as installed in the
// profile's models directory. The decision catalog uses the same Catalog type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download/fetch.hpp"
#include "host/paths.hpp"
#include "result.hpp"

namespace reda_vovu_zira::model {

// One static row. `url` and `sha256` are build data; a build without them
// has empty texts there (such a row is never installed).
struct ModelSpec {
  std::string_view id;
  std::string_view label;
  std::string_view file;
  std::string_view url;
  std::string_view sha256;
  std::uint64_t size = 0;
};

// An owned listing row.
struct CatalogEntry {
  std::string id;
  std::string label;
  std::uint64_t size = 0;
  bool operator==(const CatalogEntry&) const = default;
};

// An ordered list of rows (constant data; no locking).
class Catalog {
 public:
  constexpr explicit Catalog(std::span<const ModelSpec> rows) : rows_(rows) {}

  // The row with exactly that id, or "unknown model id: {}".
  [[nodiscard]] Result<ModelSpec> spec(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const;
  // The verified file of the row in the models directory, or none (unknown
  // id, no models directory, missing or unverified file). May hash the file.
  [[nodiscard]] std::optional<std::filesystem::path> path_if_present(const host::Paths& paths,
                                                                     std::string_view id) const;
  // Deletes the row's file with its partial file and marker: true when the
  // file was there, false when it was not; an error for an unknown id, a
  // models directory that cannot be made, or a file that cannot be deleted.
  [[nodiscard]] Result<bool> remove(const host::Paths& paths, std::string_view id) const;
  // Downloads the row's file into the models directory (progress every
  // 8 MiB, then the "done" line) and gives its path. A row without a
  // download source in this build is refused before anything is fetched.
  [[nodiscard]] Result<std::string> download(const host::Paths& paths, std::string_view id,
                                             const download::Progress& progress,
                                             const download::Limits& limits = {}) const;
  // One entry per row, in order.
  [[nodiscard]] std::vector<CatalogEntry> listing() const;
  [[nodiscard]] std::span<const ModelSpec> rows() const { return rows_; }

 private:
  std::span<const ModelSpec> rows_;
};

// The chat rows compiled into this program (the build's data file).
std::span<const ModelSpec> built_in_chat_rows();

// The chat catalog in use: the built-in rows unless the program installed
// others at start-up (the test build does) with use_chat_rows.
const Catalog& chat();
// Replaces the chat rows; call once at start-up, before any thread runs. The
// rows must live for the rest of the process.
void use_chat_rows(std::span<const ModelSpec> rows);

// The chat catalog's operations.
std::vector<CatalogEntry> catalog();
bool contains(std::string_view id);
std::optional<std::filesystem::path> path_if_present(const host::Paths& paths, std::string_view id);
Result<bool> remove(const host::Paths& paths, std::string_view id);

// A reporter for one download of `total` bytes: calls `progress` (done, total)
// only below the total and at least kProgressStep past the last report.
class StepProgress {
 public:
  StepProgress(download::Progress progress, std::uint64_t total) : progress_(std::move(progress)), total_(total) {}
  void operator()(std::uint64_t done);

 private:
  download::Progress progress_;
  std::uint64_t total_ = 0;
  std::uint64_t last_ = 0;
};

// "no download source for '{}' in this build" when the row has no address.
Status has_source(std::string_view id, std::string_view url);

}  // namespace reda_vovu_zira::model
