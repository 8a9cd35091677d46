// The address of a table inside a document: a list of keys, each with the
// element index when the key names an array of tables. The empty path is the
// root table; {{"mcp_servers", 2}} is the third [[mcp_servers]] table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace reda_vovu_zira::toml {

struct Step {
  std::string key;
  std::optional<std::size_t> index;  // set when `key` is an array of tables
  bool operator==(const Step&) const = default;
};

using Path = std::vector<Step>;

// The path of element `index` of the root array of tables `array`.
inline Path entry(std::string array, std::size_t index) { return Path{Step{std::move(array), index}}; }

// `base` extended by one key (and an element index for an array of tables).
inline Path child(Path base, std::string key, std::optional<std::size_t> index = std::nullopt) {
  base.push_back(Step{std::move(key), index});
  return base;
}

}  // namespace reda_vovu_zira::toml
