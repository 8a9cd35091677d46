/*
 * Declares the `mcp` group's five sub-commands and turns the parsed result of that group back into
 * an McpCmd. The argument ids declared in add_commands are the ids from_parsed reads, so the two
 * must be changed together.
 */
#include "cli/mcp.hpp"

namespace deza_vezi {

using cli::Kind;

// Takes the group by value, adds the sub-commands to it and returns it.
cli::Node McpCmd::add_commands(cli::Node group) {
  group.command(
      cli::Node("add", "Add an MCP server")
          .arg(cli::option("id", Kind::text).make_required())
          .arg(cli::option("name", Kind::text).make_required())
          .arg(cli::option("command", Kind::text).make_required())
          .arg(cli::option("args", Kind::text_list,
                           "A command argument (repeat for several). Values starting with `-` (e.g. `-y`) are allowed")
                   .long_form("arg")
                   .hyphen_values())
          .arg(cli::option("env", Kind::text_list, "An environment variable as K=V (repeat for several)"))
          .arg(cli::flag("disabled", "Add it disabled (default is enabled)")));
  group.command(cli::Node("list", "List configured MCP servers"));
  group.command(cli::Node("rm", "Remove an MCP server by id").arg(cli::positional("id", Kind::text).make_required()));
  group.command(cli::Node("enable", "Enable an MCP server").arg(cli::positional("id", Kind::text).make_required()));
  group.command(cli::Node("disable", "Disable an MCP server").arg(cli::positional("id", Kind::text).make_required()));
  return group;
}

cli::Parsed<McpCmd> McpCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  // The braced initialisers run left to right, so when several reads fail, the error kept is the
  // one for the earliest field, e.g. `id` before `name`.
  if (n == "add")
    return r.finish(McpCmd{Add{.id = r.text("id"),
                               .name = r.text("name"),
                               .command = r.text("command"),
                               .args = r.text_list("args"),
                               .env = r.text_list("env"),
                               .disabled = r.flag("disabled")}});
  // List reads nothing, so no error can be pending and finish() is not needed.
  if (n == "list") return McpCmd{List{}};
  if (n == "rm") return r.finish(McpCmd{Rm{r.text("id")}});
  if (n == "enable") return r.finish(McpCmd{Enable{r.text("id")}});
  if (n == "disable") return r.finish(McpCmd{Disable{r.text("id")}});
  // A sub-command name this function does not handle becomes invalid_subcommand.
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi
