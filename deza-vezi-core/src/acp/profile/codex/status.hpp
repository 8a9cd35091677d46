// The login state, account, plan and rate limits of a Codex profile, read in
// one pass from the Codex tool started as an app server that speaks
// JSON-RPC over its standard streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "acp/profile/probe/probe.hpp"
#include "acp/proto/incoming.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::profile::codex::status {

// The probe answers every request of the server with "Method not found",
// ignores its notifications and does not log its other output.
using AccountOnly = proto::Unhandled;

struct Limits {
  std::chrono::milliseconds write{2000};      // per frame written to the server
  std::size_t output_bound = 65536;           // bytes of the server's output read in all
  std::chrono::milliseconds rate_budget{8000};  // from the peer's start to the rate-limit answer
};

// The driven status form: starts the prepared command and asks it.
boost::asio::awaitable<probe::ProfileStatus> check(proc::Command command, const probe::Limits& limits);
boost::asio::awaitable<probe::ProfileStatus> check_with(proc::Command command, const probe::Limits& limits,
                                                        const Limits& own);

// The result of "account/read" as a status without quota, or none.
std::optional<probe::ProfileStatus> account_status(const json::Json& result);

// The result of "account/rateLimits/read" as a quota, or none.
std::optional<quota::Quota> quota_of(const json::Json& result, std::uint64_t observed_at_ms);

// A string fit to show: trimmed, 1 to 512 bytes, no control characters.
std::optional<std::string> public_text(const json::Json& value);

}  // namespace reda_vovu_zira::acp::profile::codex::status
