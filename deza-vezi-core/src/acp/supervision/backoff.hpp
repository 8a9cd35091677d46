// Automatic restarts of crashed agents: the scheduled restart (Retry), the
// configuration waiting for an old process group to retire (Desired), the
// back-off that turns a count of quick failures into a due time, and the
// notice a failure record keeps. Nothing here waits, logs or touches a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acp/proc_spec.hpp"
#include "acp/supervision/recovery.hpp"
#include "acp/types.hpp"

namespace reda_vovu_zira::acp::supervision {

// Restarts are scheduled after failures 1 to 4; the fifth ends them.
inline constexpr std::uint32_t kFailureLimit = 5;
inline constexpr std::uint64_t kBaseDelayMs = 2000;
inline constexpr std::uint64_t kDelayCapMs = 60000;
inline constexpr std::uint64_t kWaitCapMs = 60000;

struct Retry {
  Recovery recovery;  // after the crash was counted
  std::chrono::steady_clock::time_point due{};
};

struct Desired {
  types::AcpAgentConfig config;
  ProcSpec spec;
  std::string service;

  static Desired make(const types::AcpAgentConfig& config, const ProcSpec& spec, std::string_view service) {
    return Desired{config, spec, std::string(service)};
  }
};

// Eight random bytes, or none when the system's source fails.
using RandomSource = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_random();

// The wait before restart number `failures` (1 to 4) with the random number
// `r`: min(2000 * 2^(n-1), 60000) ms plus r mod (delay / 4 + 1), capped at 60 s.
std::chrono::milliseconds backoff_wait(std::uint32_t failures, std::uint64_t r);

// None at the failure limit; otherwise the recovery with its due time. A
// failing random source falls back to the current value of GENERATION.
std::optional<Retry> after_failure(Recovery recovery,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                                   const RandomSource& random = system_random);

// "{text}; restart scheduled after failure {n}/5", or without a retry
// "{text}; automatic restart stopped; correct the configuration or disable/enable the agent".
std::string failure_notice(std::string_view text, const std::optional<Retry>& retry);

}  // namespace reda_vovu_zira::acp::supervision
