// Whole-file replacement: a reader sees the old content or the new content,
// never a mix, and the file carries exactly the permission bits asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::atomic {

// Writes `bytes` to the sibling temporary (the target's extension replaced by
// "tmp"), fsyncs it, sets its mode to exactly `mode` whatever the umask, and
// renames it over `target`. With `durable` the parent directory is fsynced
// after the rename as well. Writers of one target must serialise among
// themselves: the temporary's name is fixed per target.
Status replace(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode, bool durable);

// `replace` without the directory sync.
Status write(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode);

// `replace` with the directory sync.
Status write_durable(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode);

// The temporary `replace` writes through: "status.json" -> "status.tmp", "token" -> "token.tmp".
std::filesystem::path temp_path(const std::filesystem::path& target);

}  // namespace reda_vovu_zira::atomic
