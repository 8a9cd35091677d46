// One `acp_agents` table of config.toml as a file format: the entry reader
// (required keys, types, unknown keys ignored, no value checks) and the
// written form the configuration editor stores, checked by reading it back.
#pragma once

#include <string_view>

#include "acp/types.hpp"
#include "mcp/protected_browser.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::acp::types {

// Turns a message about a value at a span into the reported error.
using Report = mcp::Report;

// Reads one entry. "missing field `{}`" for a missing `id`, `name`,
// `command` or `enabled` (first missing in that order); "invalid type: ...,
// expected ..." at the offending value; unknown keys are skipped.
Result<AcpAgentConfig> read_entry(const toml::Value& table, const Report& report = {});

// The written form: `id`, `name`, `command`, `args`, `env` (inline, only when
// not empty), `cwd` and `auth_profile_id` (only when set), `permission`
// ("deny" when none), `parallelism` (only when set), `timeouts` (inline with
// all four keys, only when one differs from its default), `enabled`.
toml::Value write_entry(const AcpAgentConfig& config);

// The written form after it read back through read_entry to the same record;
// "invalid ACP agent configuration" otherwise.
Result<toml::Value> checked_entry(const AcpAgentConfig& config);

inline constexpr std::string_view kInvalidEntry = "invalid ACP agent configuration";

}  // namespace reda_vovu_zira::acp::types
