// The `secrets` command handlers: 1Password inspection, the configured
// catalog's listing and edits, native values, and one protected browser login
// or HTTP request run in the command's own process. Results go to standard
// output; a failure is returned as its text for the dispatcher to print.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/secrets.hpp"
#include "config/config.hpp"
#include "host/paths.hpp"
#include "result.hpp"
#include "secrets/http.hpp"

namespace deza_vezi::secrets {

// What `browser` and `request` run with: the configuration as the node reads
// it (refused when tools are switched off) and the profile's paths.
struct ExecutionContext {
  config::Config config;
  reda_vovu_zira::host::Paths paths;
};
reda_vovu_zira::Result<ExecutionContext> execution_context();

namespace commands {

inline constexpr std::size_t kJsonInputLimit = 131072;

// Performs one `secrets` command.
reda_vovu_zira::Status run(const SecretsCmd& cmd);

// The whole text of a JSON file named on the command line, at most 128 KiB of UTF-8.
reda_vovu_zira::Result<std::string> read_json(const std::filesystem::path& path);

// Installs the aliases as this process's catalog and runs the request
// through the audited HTTP executor.
boost::asio::awaitable<reda_vovu_zira::Result<reda_vovu_zira::secrets::http::HttpOutcome>> http_request(
    std::vector<reda_vovu_zira::secrets::SecretAlias> aliases, reda_vovu_zira::secrets::http::HttpRequest request,
    reda_vovu_zira::host::Paths paths);

}  // namespace commands
}  // namespace deza_vezi::secrets
