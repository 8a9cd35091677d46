// The codex provider: its Backend record, its credential variables, the
// refusal of adapter arguments that override configuration, the check of the
// Codex settings files (the profile's own and the project files from the
// working directory up to the root) and the settings file a new storage
// directory gets.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acp/profile/provider.hpp"
#include "result.hpp"
#include "toml/document.hpp"

namespace reda_vovu_zira::acp::profile::codex {

extern const provider::Backend BACKEND;

// What a new storage directory's "config.toml" holds (36 bytes).
inline constexpr std::string_view kProfileSettings = "cli_auth_credentials_store = \"file\"\n";

bool credential_key(std::string_view name) noexcept;

Status check_args(std::span<const std::string> args);

// A settings file: none when it does not exist, else the parsed document.
Result<std::optional<toml::Document>> read_config(const std::filesystem::path& path);

// The rules of one settings document and, in key order, of each of its profiles.
Status check_value(const toml::Value& value);

Status check_settings(const std::filesystem::path& directory, const std::filesystem::path& cwd);

// Creates D/"config.toml" with kProfileSettings, mode 0600, only when nothing
// is there yet; an existing file is left as it is.
Status prepare_directory(const std::filesystem::path& directory);
// The same, telling whether this call created the file.
Result<bool> create_profile_settings(const std::filesystem::path& directory);

}  // namespace reda_vovu_zira::acp::profile::codex
