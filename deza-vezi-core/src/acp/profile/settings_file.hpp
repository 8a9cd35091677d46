// Reading a provider tool's settings file for a check: only a regular file of
// at most 4 MiB is read, opened without blocking, so a FIFO, a device or a
// huge file in a working directory's ancestors can never hang or flood a
// launch. Nothing is ever written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "toml/value.hpp"

namespace reda_vovu_zira::acp::profile::settings_file {

inline constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

struct Read {
  enum class State { missing, read, unreadable };
  State state = State::missing;
  std::string text;  // the whole file when read
};

// missing: nothing there (or a dangling link, or a path through a
// non-directory); read: the file's bytes; unreadable: anything else (no
// permission, a directory, a FIFO or other non-regular file, more than
// `limit` bytes, an I/O error).
Read read(const std::filesystem::path& path, std::size_t limit = kMaxBytes);

// `dir` and then each parent in turn, up to and including the root (for a
// relative path: until its components run out, the last one being "").
std::vector<std::filesystem::path> self_and_ancestors(const std::filesystem::path& dir);

// The members of a TOML table in the byte order of their keys (empty for
// other kinds), the order in which the checks walk a settings table.
std::vector<const toml::Member*> sorted_members(const toml::Value& table);

}  // namespace reda_vovu_zira::acp::profile::settings_file
