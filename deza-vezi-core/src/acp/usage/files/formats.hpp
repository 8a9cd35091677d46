// The token usage of one turn read from the transcript a hosted agent tool
// wrote itself (claude's session file, codex's rollout, kimi's wire file),
// for agents that do not report it. No answer rather than a guess: anything
// but exactly one finished turn of the session in the turn's time window
// gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "acp/profile/provider.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::usage::files {

// Whether a directory a transcript recorded is the working directory: equal
// component by component, or, for an absolute path, after resolving both.
bool same_directory(const std::optional<std::string_view>& recorded, const std::filesystem::path& cwd);

namespace formats {

// Input, output, cache read and cache write of one usage record.
struct Counts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;

  // The first two members required, the last two 0 when missing; every
  // present one an unsigned integer.
  static std::optional<Counts> from(const json::Json& record, std::string_view input, std::string_view output,
                                    std::string_view cache_read, std::string_view cache_write);
  bool operator==(const Counts&) const = default;
};

// An RFC 3339 string as milliseconds since the Unix epoch; none before it.
std::optional<std::uint64_t> timestamp(const json::Json& value);

// The turn's usage object ("inputTokens", "outputTokens", "totalTokens",
// "cachedReadTokens", "cachedWriteTokens") from a transcript, for the turn
// between `start_ms` (exclusive) and `end_ms` (inclusive).
std::optional<json::Json> parse(profile::provider::Provider provider, std::string_view text,
                                std::string_view session_id, const std::filesystem::path& cwd, std::uint64_t start_ms,
                                std::uint64_t end_ms);

}  // namespace formats
}  // namespace reda_vovu_zira::acp::usage::files
