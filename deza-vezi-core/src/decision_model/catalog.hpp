// The decision catalog: the single-file models the node serves for typed
// decisions, with the chat catalog's Catalog type and operations.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalog.hpp"

namespace reda_vovu_zira::decision_model {

// The rows compiled into this program (the build's data file).
std::span<const model::ModelSpec> built_in_rows();

// The decision catalog in use: the built-in rows unless use_rows replaced them.
const model::Catalog& decision();
// Replaces the rows; call once at start-up, before any thread runs. The rows
// must live for the rest of the process.
void use_rows(std::span<const model::ModelSpec> rows);

std::vector<model::CatalogEntry> catalog();
bool contains(std::string_view id);
std::optional<std::filesystem::path> path_if_present(const host::Paths& paths, std::string_view id);
Result<bool> remove(const host::Paths& paths, std::string_view id);

}  // namespace reda_vovu_zira::decision_model
