/*
 * Implements lookups, installed-file checks, removal and download over a Catalog's constant rows,
 * plus the process-wide chat catalog and free functions that forward to it. Every lookup scans the
 * rows in order and takes the first row whose id matches exactly. chat() returns the catalog
 * stored by use_chat_rows when there is one, otherwise a catalog built from the built-in rows on
 * first use.
 */
#include "model/catalog.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "proc/fd.hpp"

#include "download/verify.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::model {

Result<ModelSpec> Catalog::spec(std::string_view id) const {
  for (const auto& row : rows_)
    if (row.id == id) return row;
  return fail("unknown model id: {}", id);
}

bool Catalog::contains(std::string_view id) const {
  for (const auto& row : rows_)
    if (row.id == id) return true;
  return false;
}

std::optional<std::filesystem::path> Catalog::path_if_present(const host::Paths& paths, std::string_view id) const {
  auto row = spec(id);
  if (!row.ok()) return std::nullopt;
  auto dir = paths.models_dir();
  if (!dir.ok()) return std::nullopt;
  auto path = dir.value() / std::string(row.value().file);
  if (!download::verify_present(path, row.value().size, row.value().sha256)) return std::nullopt;
  return path;
}

Result<bool> Catalog::remove(const host::Paths& paths, std::string_view id) const {
  DV_TRY_ASSIGN(const ModelSpec row, spec(id));
  DV_TRY_ASSIGN(const auto dir, paths.models_dir());
  const auto path = dir / std::string(row.file);
  // The partial file and the marker are unlinked first with their results ignored, so the return
  // value reflects only the model file itself.
  auto part = path;
  part += ".part";
  ::unlink(part.c_str());
  ::unlink(download::verified_marker(path).c_str());
  if (::unlink(path.c_str()) == 0) return true;
  // errno is read right after the failed unlink; a file that is already missing is not an error
  // and gives false.
  if (errno == ENOENT) return false;
  return fail("remove {}: {}", path.string(), proc::errno_text(errno));
}

void StepProgress::operator()(std::uint64_t done) {
  // done > last_ keeps the subtraction from wrapping, and done < total_ leaves the finished size
  // to print_done. With a step of S, the first report comes at S or later and the next at least S
  // after it.
  if (done < total_ && done > last_ && done - last_ >= download::kProgressStep) {
    last_ = done;
    if (progress_) progress_(done, total_);
  }
}

Status has_source(std::string_view id, std::string_view url) {
  if (url.empty()) return fail("no download source for '{}' in this build", id);
  return {};
}

Result<std::string> Catalog::download(const host::Paths& paths, std::string_view id,
                                      const download::Progress& progress, const download::Limits& limits) const {
  DV_TRY_ASSIGN(const ModelSpec row, spec(id));
  // Checked before the models directory is touched, so a build without addresses fails without
  // creating it.
  DV_TRY(has_source(id, row.url));
  DV_TRY_ASSIGN(const auto dir, paths.models_dir());
  const auto path = dir / std::string(row.file);
  StepProgress step(progress, row.size);
  DV_TRY(download::fetch_verified(std::string(row.url), row.sha256, row.size, path,
                                  [&](std::uint64_t done) { step(done); }, limits));
  download::print_done();
  return utf8::lossy(path.native());
}

std::vector<CatalogEntry> Catalog::listing() const {
  std::vector<CatalogEntry> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back({std::string(row.id), std::string(row.label), row.size});
  return out;
}

namespace {
// Set once at start-up; an atomic so a late reader never sees a torn catalog.
std::atomic<const Catalog*> g_chat{nullptr};
}  // namespace

const Catalog& chat() {
  // The acquire load pairs with the release store in use_chat_rows, so the stored Catalog is seen
  // fully built.
  if (const Catalog* c = g_chat.load(std::memory_order_acquire)) return *c;
  static const Catalog built_in(built_in_chat_rows());
  return built_in;
}

void use_chat_rows(std::span<const ModelSpec> rows) {
  // Kept for the life of the process, like the rows themselves.
  g_chat.store(new Catalog(rows), std::memory_order_release);
}

std::vector<CatalogEntry> catalog() { return chat().listing(); }
bool contains(std::string_view id) { return chat().contains(id); }
std::optional<std::filesystem::path> path_if_present(const host::Paths& paths, std::string_view id) {
  return chat().path_if_present(paths, id);
}
Result<bool> remove(const host::Paths& paths, std::string_view id) { return chat().remove(paths, id); }

}  // namespace reda_vovu_zira::model
