// `deza-vezi acp profile …`: creates, lists, shows, checks, renames and
// removes the local ACP auth profiles, printing records as pretty JSON.
#pragma once

#include "cli/acp_profile.hpp"
#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::acp::profiles {

// Runs one subcommand; an error text is the command's failure.
reda_vovu_zira::Status run(const ProfileCmd& cmd);

// Writes `value` as two-space pretty JSON and a line end to standard output.
reda_vovu_zira::Status print(const reda_vovu_zira::json::Json& value);

}  // namespace deza_vezi::acp::profiles
