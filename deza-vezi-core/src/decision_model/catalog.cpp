/*
 * Holds the decision catalog behind one atomic pointer: decision() returns the catalog use_rows
 * stored, else one built once from built_in_rows, and the free functions forward to it.
 */
#include "decision_model/catalog.hpp"

#include <atomic>

namespace reda_vovu_zira::decision_model {

namespace {
// Catalogs stored here are never deleted, so references returned by decision() stay valid.
std::atomic<const model::Catalog*> g_decision{nullptr};
}  // namespace

const model::Catalog& decision() {
  if (const model::Catalog* c = g_decision.load(std::memory_order_acquire)) return *c;
  // A function-local static is built once even under concurrent first calls.
  static const model::Catalog built_in(built_in_rows());
  return built_in;
}

void use_rows(std::span<const model::ModelSpec> rows) {
  // The release store pairs with the acquire load in decision(), so a reader that sees the pointer
  // sees a fully built Catalog.
  g_decision.store(new model::Catalog(rows), std::memory_order_release);
}

std::vector<model::CatalogEntry> catalog() { return decision().listing(); }
bool contains(std::string_view id) { return decision().contains(id); }
std::optional<std::filesystem::path> path_if_present(const host::Paths& paths, std::string_view id) {
  return decision().path_if_present(paths, id);
}
Result<bool> remove(const host::Paths& paths, std::string_view id) { return decision().remove(paths, id); }

}  // namespace reda_vovu_zira::decision_model
