// Small helpers of session opening and restore: the MCP server list handed to
// an agent, shallow merging of JSON objects, optional members, a session's
// project roots, and checked directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::session {

// Decodes each element as an MCP server entry of the protocol (stdio: "name",
// "command", "args", "env" as name/value pairs; "type" "http" or "sse":
// "name", "url", "headers" as name/value pairs), in order. The first bad
// element fails with "mcp server {index}: {decoder message}", index from 0.
Result<std::vector<json::Json>> mcp_servers(const std::vector<json::Json>& servers);

// When both are objects, writes every key of `source` into `target` in the
// source's order (the source's value wins); otherwise changes nothing.
void merge(json::Json& target, const json::Json& source);

// A copy of `v[key]` when `v` is an object holding `key` with a non-null value.
std::optional<json::Json> present(const json::Json& v, std::string_view key);

// The working directory first, then each additional directory not yet in the
// list (paths compared by their components).
std::vector<std::filesystem::path> roots_of(const std::filesystem::path& cwd,
                                            const std::vector<std::filesystem::path>& additional);

// `path` when it is absolute and an existing directory (links followed); else
// "{label} {path} must be an absolute path" or "{label} {path} does not exist".
Result<std::filesystem::path> directory(const std::filesystem::path& path, std::string_view label);

}  // namespace reda_vovu_zira::acp::session
