// The `init` command: writes the commented starter config.toml into the
// profile directory, under the configuration lock, never over an existing file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace deza_vezi::config {

// The starter text with the default API address and this machine's host name
// (or "deza-vezi-node").
std::string starter_toml();
// The starter text with the given address and device name, each written as
// the contents of a TOML basic string (quotes and backslashes escaped).
std::string starter_text(std::string_view api_url, std::string_view device_name);

// Writes starter_toml() to config.toml (mode 0600) while holding config.lock
// and returns its path; "config already exists at {}" when any entry of that
// name is there, a dangling symbolic link included.
reda_vovu_zira::Result<std::filesystem::path> init();

}  // namespace deza_vezi::config
