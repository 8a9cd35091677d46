// The token usage of a turn whose agent did not report it, read from the
// transcript the agent's tool (claude, codex, kimi) keeps of the session in
// its own data directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/provider.hpp"
#include "acp/usage/files/locate.hpp"
#include "json.hpp"

namespace reda_vovu_zira::proc {
struct Command;
}
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig;
}

namespace reda_vovu_zira::acp::usage::files {

struct Files {
  std::filesystem::path data_directory;  // absolute
  profile::provider::Provider provider = profile::provider::Provider::claude;

  // Where the agent's tool keeps its transcripts, judged from its command
  // and its prepared environment; none for an agent that runs none of the tools.
  static std::optional<Files> for_command(const types::AcpAgentConfig& agent, const proc::Command& command);

  // The turn's usage object from the session's transcript (blocking).
  std::optional<json::Json> read(std::string_view session, const std::filesystem::path& cwd, std::uint64_t start_ms,
                                 std::uint64_t end_ms, const locate::Limits& limits = {}) const;

  bool operator==(const Files&) const = default;
};

struct FallbackLimits {
  std::chrono::milliseconds wait{1000};  // a turn's wait for its reader
  int attempts = 3;
  std::chrono::milliseconds pause{25};  // after a failed attempt
  locate::Limits locate{};
};

// Reads the turn's usage on the blocking pool with one of the four reader
// permits, taken without waiting; none when no permit is free, the wait ran
// out or the transcript shows no single finished turn in the window.
boost::asio::awaitable<std::optional<json::Json>> fallback(Files files, std::string session, std::filesystem::path cwd,
                                                           std::uint64_t start_ms, std::uint64_t end_ms,
                                                           FallbackLimits limits = {});

// Whether `session` is 1 to 256 ASCII letters, digits, "-" and "_".
bool valid_session(std::string_view session);

}  // namespace reda_vovu_zira::acp::usage::files
