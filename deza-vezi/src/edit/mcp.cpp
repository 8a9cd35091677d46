/*
 * Edits the `mcp_servers` array of tables and lists the configured servers. Each edit loads the
 * locked document, finds an entry through find_table on its `id`, appends, removes or sets one key
 * there, and saves; every refusal returns before the save, so the file stays as it was. mcp_list
 * reads the parsed configuration through config::load instead, so it shows the servers as the node
 * reads them.
 */
#include "edit/mcp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <optional>

#include "config/config.hpp"
#include "edit/doc.hpp"
#include "edit/env.hpp"
#include "toml/document.hpp"

namespace deza_vezi::edit::mcp {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::toml::ItemKind;
using reda_vovu_zira::toml::Value;

constexpr std::string_view kArray = "mcp_servers";

// The index of the entry with `id` in a document whose `mcp_servers` must be
// an array of tables.
Result<std::size_t> existing_entry(const doc::Doc& d, std::string_view id) {
  // An absent key or any other kind of value has no entries to look up.
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("no MCP servers configured");
  auto index = d.doc.find_table({}, kArray, "id", id);
  if (!index) return fail("no MCP server with id '{}'", id);
  return *index;
}

}  // namespace

Status mcp_add(std::string_view id, std::string_view name, std::string_view command,
               const std::vector<std::string>& args, const std::vector<std::string>& env, bool enabled) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  ItemKind kind = d.doc.item_kind({}, kArray);
  // An absent key is let through to append_table, as for a first server; an inline array or any
  // other value is refused.
  if (kind != ItemKind::absent && kind != ItemKind::array_of_tables) return fail("`mcp_servers` is not an array of tables");
  // Ids must be unique: find_table compares the `id` string of every table.
  if (d.doc.find_table({}, kArray, "id", id)) return fail("an MCP server with id '{}' already exists", id);

  Value entry = Value::table();
  entry.set("id", Value(id));
  entry.set("name", Value(name));
  entry.set("command", Value(command));
  // `args` is always written, as an empty array when no arguments are given.
  Value arg_list = Value::array();
  for (const std::string& a : args) arg_list.push_back(Value(a));
  entry.set("args", std::move(arg_list));
  // `env` appears only when given, with its keys sorted.
  if (!env.empty()) {
    DV_TRY_ASSIGN(Value table, env_table(env));
    entry.set("env", std::move(table));
  }
  entry.set("enabled", Value(enabled));

  DV_TRY(d.doc.append_table({}, kArray, entry));
  return std::move(d).save();
}

Status mcp_remove(std::string_view id) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY_ASSIGN(std::size_t index, existing_entry(d, id));
  DV_TRY(d.doc.remove_table({}, kArray, index));
  return std::move(d).save();
}

Status mcp_set_enabled(std::string_view id, bool enabled) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY_ASSIGN(std::size_t index, existing_entry(d, id));
  // entry(kArray, index) addresses the index-th [[mcp_servers]] table found above.
  DV_TRY(d.doc.set(reda_vovu_zira::toml::entry(std::string(kArray), index), "enabled", Value(enabled)));
  return std::move(d).save();
}

Status mcp_protected_browser(std::string_view id,
                             const reda_vovu_zira::mcp::protected_browser::ProtectedBrowserConfig& settings) {
  namespace pb = reda_vovu_zira::mcp::protected_browser;
  // Validation and conversion come before load_doc, so invalid settings neither take the lock nor
  // create the file.
  DV_TRY(settings.validate());
  auto table = pb::to_toml(settings);
  if (!table) return fail(std::string(pb::kInvalid));
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  // When the key is not an array of tables, the lookup is skipped and the result is the same
  // refusal as for an unknown id.
  auto index = d.doc.item_kind({}, kArray) == ItemKind::array_of_tables ? d.doc.find_table({}, kArray, "id", id)
                                                                         : std::nullopt;
  if (!index) return fail("MCP server is not configured");
  DV_TRY(d.doc.set(reda_vovu_zira::toml::entry(std::string(kArray), *index), "protected_browser", *table));
  return std::move(d).save();
}

Status mcp_list() {
  DV_TRY_ASSIGN(config::Config c, config::load());
  if (c.mcp_servers.empty()) {
    fmt::print("no MCP servers configured (add one with `deza-vezi mcp add`)\n");
    return {};
  }
  for (const auto& s : c.mcp_servers)
    fmt::print("[{}] {:<18} {} {}\n", s.enabled ? "on " : "off", s.id, s.command, fmt::join(s.args, " "));
  return {};
}

}  // namespace deza_vezi::edit::mcp
