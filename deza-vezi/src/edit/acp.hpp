// The `acp_agents` tables of config.toml: written whole from an agent record,
// found by id, added, removed, switched, listed for the terminal and read for
// the node; field edits of a configured agent, installs from the built-in
// catalog and the re-pinning of an adapter to the registry's version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/types.hpp"
#include "edit/pending.hpp"
#include "result.hpp"
#include "toml/document.hpp"
#include "toml/path.hpp"
#include "toml/value.hpp"

namespace deza_vezi::edit::acp {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using Record = reda_vovu_zira::acp::types::AcpAgentConfig;
using reda_vovu_zira::acp::types::Installed;
namespace toml = reda_vovu_zira::toml;

// ---- agent tables ----

// The table written for a record: id, name, command, args, env (inline, keys
// in byte order, only when set), cwd, auth_profile_id, permission ("deny"
// when none), parallelism, timeouts (all four, only when one differs from
// its default), enabled.
toml::Value agent_table(const Record& record);

// The path of the first [[acp_agents]] table whose `id` is the string `id`:
// "no ACP agents configured" or "no ACP agent with id '{}' (see `deza-vezi acp list`)".
Result<toml::Path> acp_table(const toml::Document& doc, std::string_view id);

// Sets `key` of the table at `table` to the string; false only when it held
// that string already.
Result<bool> set_str(toml::Document& doc, const toml::Path& table, std::string_view key, std::string_view text);

// The string entries of a table or inline table, in its order.
std::vector<std::pair<std::string, std::string>> env_map(const toml::Value& table);

// Nothing without an `auth_profile_id`; otherwise the record's profile must
// resolve against the document's profiles.
Status validate_profile(const toml::Document& doc, const Record& record);

// Appends the record's table; refuses a taken id or an `acp_agents` of another kind.
Status apply_add(toml::Document& doc, const Record& record);
// `apply_add` as a pending edit (the dry run's value is always true).
Result<Pending> acp_add(Record record);

// `acp rm`: "no ACP agents configured" or "no ACP agent with id '{}'".
Status acp_remove(std::string_view id);
// The service's removal: false (nothing written) when there is no such table.
Result<bool> acp_uninstall(std::string_view id);
// Writes `enabled`, also when it held that value already.
Status acp_set_enabled(std::string_view id, bool enabled);
// The agents as the node reads config.toml now, in file order; an unreadable
// file gives none and a warning in the log.
std::vector<Record> acp_configured();

// "[on ] id… state… permission par N command args profile=…" with widths
// counted in characters; no newline.
std::string acp_line(const Record& record, std::string_view state);
// `acp list`: the agents with their live states and pin notes.
Status acp_list();

// ---- edits ----

// One set of field changes for one agent; an absent field is left alone.
struct AcpEdits {
  std::vector<std::string> clear;  // args, env, cwd, parallelism, auth_profile_id
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<std::string>> env;  // K=V texts
  std::optional<std::string> cwd;
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> permission;
  std::optional<std::uint32_t> parallelism;
};

// Applies the edits to agent `id`; true when a launch setting changed or a
// present key was cleared.
Result<bool> apply_acp_edits(toml::Document& doc, std::string_view id, const AcpEdits& edits);
// `apply_acp_edits` as a pending edit, with its change flag.
Result<std::pair<Pending, bool>> acp_edit(std::string id, AcpEdits edits);

// Moves `command` and `args` of the table to the record's; whether either changed.
Result<bool> replace_process(toml::Document& doc, const toml::Path& table, const Record& record);
// Writes `parallelism` when one is given; whether it changed.
Result<bool> set_parallelism(toml::Document& doc, const toml::Path& table, std::optional<std::uint32_t> value);

// Adds a catalog agent, switches it on, or moves its parallelism (and with
// `replace` its command and arguments).
Result<Installed> apply_install(toml::Document& doc, const Record& record, bool replace);

struct InstallEntry {
  Pending pending;
  bool enabled = false;  // the agent's switch in the edited document
  Installed installed = Installed::added;
};
// `apply_install` as a pending edit that writes nothing when the re-applied
// install finds the agent already on.
Result<InstallEntry> acp_install_entry(Record record, bool replace);

// The record's adapter pin with the registry's current version, or why it
// has none to move.
Result<reda_vovu_zira::acp::catalog::pin::Repin> acp_repin(
    const Record& record,
    const reda_vovu_zira::acp::catalog::Lookup& lookup = reda_vovu_zira::acp::catalog::default_lookup());

// The note for an unpinned package runner or an obsolete pin; empty when none.
std::string pin_warning(std::string_view id, std::string_view command, const std::vector<std::string>& args);
// Prints `pin_warning` (with its newline) on the standard output when there is one.
void warn_about_pin(std::string_view id, std::string_view command, const std::vector<std::string>& args);

}  // namespace deza_vezi::edit::acp
