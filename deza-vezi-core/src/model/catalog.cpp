#include "model/catalog.hpp"

#include <atomic>

#include "download/verify.hpp"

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

}  // namespace reda_vovu_zira::model
