/*
 * Turns TOML values into MCP server records: read_servers walks an array and hands each item to
 * read_server, which matches keys on one table and fills the record field by field. The required
 * fields are checked only once the whole table has been read, and a field that fails to read ends
 * the read at once with that error.
 */
#include "mcp/config.hpp"

#include "mcp/read.hpp"

namespace reda_vovu_zira::mcp {

Result<McpServerConfig> read_server(const toml::Value& value, const Report& report) {
  read::TomlReader r(report);
  if (!value.is_table()) return r.wrong_type(value, "struct McpServerConfig");
  McpServerConfig out;
  // Each is set once its key is seen, whatever the value; `args`, `env`, `tools` and `tags` need
  // no such mark.
  bool have_id = false, have_name = false, have_command = false, have_enabled = false;
  for (const toml::Member& m : value.members()) {
    const toml::Value& v = m.value;
    if (m.key == "id") {
      DV_TRY_ASSIGN(out.id, r.text(v));
      have_id = true;
    } else if (m.key == "name") {
      DV_TRY_ASSIGN(out.name, r.text(v));
      have_name = true;
    } else if (m.key == "command") {
      DV_TRY_ASSIGN(out.command, r.text(v));
      have_command = true;
    } else if (m.key == "args") {
      DV_TRY_ASSIGN(out.args, r.texts(v));
    } else if (m.key == "env") {
      DV_TRY_ASSIGN(out.env, r.text_map(v));
    } else if (m.key == "enabled") {
      DV_TRY_ASSIGN(out.enabled, r.flag(v));
      have_enabled = true;
    } else if (m.key == "protected_browser") {
      DV_TRY_ASSIGN(auto pb, protected_browser::read_toml(v, report));
      out.protected_browser = std::move(pb);
    } else if (m.key == "tools") {
      DV_TRY_ASSIGN(auto tools, r.texts(v));
      out.tools = std::move(tools);
    } else if (m.key == "tags") {
      DV_TRY_ASSIGN(auto tags, r.texts(v));
      out.tags = std::move(tags);
    }
  }
  // The order of this list decides the error: with both `id` and `enabled` absent, the error names
  // `id`.
  for (auto [have, key] : {std::pair{have_id, "id"}, std::pair{have_name, "name"}, std::pair{have_command, "command"},
                           std::pair{have_enabled, "enabled"}}) {
    if (!have) return r.at(value.span(), fmt::format("missing field `{}`", key));
  }
  return out;
}

Result<std::vector<McpServerConfig>> read_servers(const toml::Value& value, const Report& report) {
  read::TomlReader r(report);
  if (!value.is_array()) return r.wrong_type(value, "a sequence");
  std::vector<McpServerConfig> out;
  out.reserve(value.items().size());
  for (const toml::Value& item : value.items()) {
    // The first bad entry ends the read, and the entries read before it are dropped with `out`.
    DV_TRY_ASSIGN(auto entry, read_server(item, report));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace reda_vovu_zira::mcp
