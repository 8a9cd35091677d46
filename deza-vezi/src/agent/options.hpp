// `acp options ID`: the session settings a configured ACP agent offers (its
// configuration options with their current values and choices, and its
// modes), read by launching the agent inside this process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "acp/types.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::acp::options {

// The whole command: the configured entry (launched even when switched off;
// config.toml is left alone), the profile directory, then `read` on a runtime
// of its own.
reda_vovu_zira::Status run(std::string_view id);

// Launches the agent, reads its settings, prints them, and always stops every
// agent this process started before it returns.
boost::asio::awaitable<reda_vovu_zira::Status> read(std::string id, reda_vovu_zira::acp::types::AcpAgentConfig agent,
                                                    reda_vovu_zira::host::Paths paths);

// The string at `key` of `value`; empty when absent or not a string.
std::string text(const reda_vovu_zira::json::Json& value, std::string_view key);

// "current (a · b · c)", "?" for a missing current mode.
std::string describe_modes(const reda_vovu_zira::json::Json& modes);

// The option line and, when it has choices, the choices line; the id column
// is `width` characters wide. `terminal` makes the agent's text visible.
std::string option_lines(const reda_vovu_zira::json::Json& option, std::size_t width, bool terminal);
// option_lines written to the standard output.
void print_option(const reda_vovu_zira::json::Json& option, std::size_t width);

// Everything the command prints after the launch lines.
std::string render(const reda_vovu_zira::acp::types::AgentConfigOptions& settings, bool terminal);

}  // namespace deza_vezi::acp::options
