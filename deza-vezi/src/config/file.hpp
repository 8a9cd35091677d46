// Reading config.toml's text, for the node and for every edit. The file is
// opened without blocking and read only when it is a regular file of at most
// 4 MiB: a FIFO, a device or an oversized file in its place is a read error,
// never a hang or a read without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace deza_vezi::config {

// The largest settings file read, in bytes.
inline constexpr std::size_t kMaxSettingsBytes = 4 * 1024 * 1024;

// The whole text of `file`, or none when nothing of that name exists.
// Errors, each "read {path}: {reason}": the system's text for a failed open or
// read ("Is a directory" for a directory), "not a regular file",
// "larger than 4 MiB", "stream did not contain valid UTF-8".
reda_vovu_zira::Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file,
                                                                     std::size_t max_bytes = kMaxSettingsBytes);

}  // namespace deza_vezi::config
