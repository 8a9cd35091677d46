// The identity of a session's roots (its working directory and additional
// directories): the path as given, the path with every link resolved, and the
// device and inode it leads to. A restored session must find every root
// leading to the same directory as when it was opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::acp::agent::roots {

struct Identity {
  std::filesystem::path path;       // as the session names it
  std::filesystem::path canonical;  // every link, "." and ".." resolved
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// One root. Errors (all "acp_session_identity_changed: ..."): the path cannot
// be resolved or inspected, or does not lead to a directory.
Result<Identity> identify(const std::filesystem::path& path);

// A root named by a client: its identity when `path` is absolute and leads to
// a directory, else the text of `session::directory` ("{label} {path} must be
// an absolute path" or "{label} {path} does not exist"). The path is looked
// at once: the check and the identity come from the same resolution.
Result<Identity> check(const std::filesystem::path& path, std::string_view label);

// The working directory's identity first, then each additional directory's.
Result<std::vector<Identity>> capture(const std::filesystem::path& cwd,
                                      const std::vector<std::filesystem::path>& additional);

// Captures the roots again and compares them with `recorded` (device, inode,
// path, canonical path, in that order).
Status verify(const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& additional,
              const std::vector<Identity>& recorded);

}  // namespace reda_vovu_zira::acp::agent::roots
