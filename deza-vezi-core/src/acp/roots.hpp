// Confinement of an agent's file requests to its session's project roots. A
// path is used as the agent wrote it (normalised), and only when it lies under
// a root's canonical form and every symbolic link on its way, dangling or
// not, resolves inside that root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::acp::roots {

// The lexically normalised `path` to use, or the refusal text:
// "{} is not an absolute path", "{} is outside the session root" or
// "{} resolves to {} outside the session root".
Result<std::filesystem::path> confine(const std::vector<std::filesystem::path>& roots, const std::string& path);

// "." dropped, ".." removes the last kept component (never above "/").
std::filesystem::path normalise(const std::filesystem::path& absolute);

// Whether `path`'s components begin with all of `root`'s (/a/bc is not under /a/b).
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace reda_vovu_zira::acp::roots
