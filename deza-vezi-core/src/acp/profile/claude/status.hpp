// What the Claude tool says of its login (`claude auth status --json`) and
// the rate-limit window the Claude agent attaches to its usage updates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/profile/probe/process.hpp"
#include "acp/profile/probe/status.hpp"
#include "acp/profile/quota/quota.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::profile::claude {

// The status from the status command's standard output; anything that
// cannot be read gives "unknown". Leaves the quota absent.
probe::ProfileStatus parse(std::string_view out);

// A member that is a string of at most 256 bytes without control characters.
std::optional<std::string> field(const json::Json& status, std::string_view key);

// The status interpreter: reads the output of a program that exited with 0 or 1.
std::optional<probe::ProfileStatus> interpret(const probe::Captured& output);

// The window of the "_meta" → "_claude/rateLimit" object of a usage update.
std::optional<quota::Window> turn_window(const json::Json& update);

}  // namespace reda_vovu_zira::acp::profile::claude
