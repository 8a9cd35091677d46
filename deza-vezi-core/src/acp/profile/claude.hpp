// The claude provider: its Backend record, its credential variables and the
// check of the Claude settings files a tool run under a profile would read
// (the profile's own, the project files from the working directory up to the
// root, and the machine-wide managed file).
#pragma once

#include <filesystem>
#include <string_view>

#include "acp/profile/provider.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::claude {

extern const provider::Backend BACKEND;

// The machine-wide managed settings file.
inline constexpr std::string_view kManagedSettings = "/etc/claude-code/managed-settings.json";

bool credential_key(std::string_view name) noexcept;

// The settings check with the default managed file.
Status check_settings(const std::filesystem::path& directory, const std::filesystem::path& cwd);
// The same with the managed file given: D/settings.json, then for the working
// directory and each parent up to the root ".claude/settings.json" and
// ".claude/settings.local.json", then `managed`. The first error wins.
Status check_settings_with(const std::filesystem::path& directory, const std::filesystem::path& cwd,
                           const std::filesystem::path& managed);

// One settings file: a missing file passes; "apiKeyHelper" other than "" and
// an "env" that is not an object of strings or that sets a credential
// variable are refused.
Status check_file(const std::filesystem::path& path);

}  // namespace reda_vovu_zira::acp::profile::claude
