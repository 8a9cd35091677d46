// Finding and reading an agent tool's transcript of one session: a bounded
// search that never follows a symbolic link, and a bounded read of regular
// files only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/provider.hpp"

namespace reda_vovu_zira::acp::usage::files {

struct Files;

namespace locate {

struct Limits {
  std::size_t entries = 8192;                    // directory entries looked at in one search
  std::chrono::milliseconds search{500};         // one search
  std::size_t transcript_bytes = 33'554'432;     // a transcript
  std::size_t state_bytes = 1'048'576;           // a kimi session's state.json
};

// Gives the candidate for an entry (its path, its name), or none.
using Matcher = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& entry,
                                                                   std::string_view name, bool is_directory)>;

// Walks `directory` to `depth` levels below it, calling `match` for every
// entry whose name is UTF-8 and entering directories; symbolic links are
// skipped. False when it stopped early (a listing failed, the entries or
// the time ran out).
bool walk(const std::filesystem::path& directory, unsigned depth, std::size_t& remaining,
          std::chrono::steady_clock::time_point deadline, const Matcher& match);

// The one transcript of `session` under the tool's data directory, or none
// (none found, several found, or the search stopped early).
std::optional<std::filesystem::path> transcript(const Files& files, std::string_view session,
                                                const std::filesystem::path& cwd, const Limits& limits = {});

// The text of a regular file of at most `limit` bytes that is valid UTF-8.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit);

// Whether `candidate` lies under `root` by whole path components.
bool under(const std::filesystem::path& candidate, const std::filesystem::path& root);

}  // namespace locate
}  // namespace reda_vovu_zira::acp::usage::files
