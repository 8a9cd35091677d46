// The built-in catalog of coding agents the node knows by name: how each is
// installed (fetched on demand by npx or uvx, or installed by the user), what
// it runs with which arguments, and which ACP registry entry it matches. The
// operations look a row up, build its command, describe it, find the
// adapter's current version, turn a row into a configured agent pinned to
// that version, and compare the table with the registry. The network ones
// block; call them from a blocking thread or a command-line process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/client/permission.hpp"
#include "acp/registry.hpp"
#include "acp/types.hpp"
#include "http/request.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::catalog {

enum class InstallKind { npx, uvx, manual };

// "npx", "uvx" or "manual".
std::string_view kind_text(InstallKind kind);

// What an install asks for besides the catalog id.
struct InstallOptions {
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> parallelism;
  bool enabled = true;
  bool pin = true;
  client::Permission permission = client::Permission::deny;
};

// Where the network operations look versions up; tests point it at a local
// service and shorten the waits.
struct Lookup {
  std::function<Result<std::vector<registry::Agent>>()> registry;
  std::string npm_base;
  std::string pypi_base;
  http::Limits limits;
};
// The process-wide registry cache and the configured bases, 5 s to connect,
// 10 s per read, bodies up to 16 MiB.
Lookup default_lookup();

// One row of the table.
struct Entry {
  InstallKind kind = InstallKind::npx;
  std::string package;  // npm or PyPI package, or the program of a manual row
  std::string id;
  std::string name;
  std::vector<std::string> args;  // after the package (or the program)
  std::string docs;
  std::string note;
  std::optional<std::string> registry_id;
  std::optional<std::string> deviation;

  // The arguments of the row's command: "-y" first for npx, then the package
  // ("{package}@{version}" with a version) for npx and uvx, then the row's
  // arguments. A manual row gives its arguments alone.
  std::vector<std::string> command_args(const std::optional<std::string>& version) const;
  // "npx", "uvx" or the manual row's program.
  std::string command() const;
  // The agent record the row configures.
  types::AcpAgentConfig to_config(const std::optional<std::string>& version, const InstallOptions& options) const;
  // For listings: "id", "name", "install", "command", "args", "docs", "note",
  // "package" (npx and uvx only), and the registry agent's "description" and
  // "icon" when a registry list is given and has them.
  json::Json describe(const std::vector<registry::Agent>* agents) const;
  // The adapter's current version: the registry's, else the package
  // registry's; a version that is not a strict semantic version is refused.
  Result<std::string> current_version(const Lookup& lookup = default_lookup()) const;
};

// The 28 rows in listing order.
std::span<const Entry> entries();
// The row with exactly this id.
const Entry* get(std::string_view id);

// What an install resolved to.
struct Resolved {
  types::AcpAgentConfig config;
  std::optional<std::string> warning;
};
// The row's record, pinned to its current version unless the row is manual
// or the options say not to pin; a failed lookup configures it unpinned with
// a warning. "no agent '{}' in the catalog" for an unknown id.
Result<Resolved> install(std::string_view id, const InstallOptions& options, const Lookup& lookup = default_lookup());

// One difference between the table and the registry.
struct Drift {
  std::string id;
  std::string message;
  bool operator==(const Drift&) const = default;
};
// At most one finding per row with a registry id, in table order.
Result<std::vector<Drift>> drift(const Lookup& lookup = default_lookup());
// The registry's npx and uvx agents that no row matches, in document order
// and each id once (its first entry): (registry id, name).
Result<std::vector<std::pair<std::string, std::string>>> unlisted(const Lookup& lookup = default_lookup());

// The reason an id was taken out of the catalog ("gemini", "minion-code").
std::optional<std::string_view> left_out(std::string_view id);

// The package among `args` that needs a newer Node, with the major version.
std::optional<std::pair<std::string, unsigned>> node_need(const std::vector<std::string>& args);

// Whether a version read from a registry may be pinned: a strict semantic
// version (MAJOR.MINOR.PATCH without leading zeros, then an optional
// "-prerelease" and "+build").
bool pinnable(std::string_view version);

}  // namespace reda_vovu_zira::acp::catalog
