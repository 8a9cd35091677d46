/*
 * Declares the four `service` sub-commands and maps the chosen one back to a ServiceCmd
 * alternative; only install takes an argument, its system flag.
 */
#include "cli/service.hpp"

namespace deza_vezi {

// Returns the group with the sub-commands added; the caller must use the returned node.
cli::Node ServiceCmd::add_commands(cli::Node group) {
  group.command(cli::Node("install", "Install + start the background service")
                    .arg(cli::flag("system",
                                   "Linux: a system unit (`/etc/systemd/system`) that runs the node as you, for a "
                                   "machine whose `systemd --user` manager is absent. Needs root (`sudo -E`), and a "
                                   "token the unit can read: `pair --token-store file` first")));
  group.command(cli::Node("uninstall", "Stop + remove the background service"));
  group.command(cli::Node("status", "Whether the service is installed"));
  group.command(cli::Node("restart", "Restart the service (e.g. after a config change that needs a fresh process)"));
  return group;
}

cli::Parsed<ServiceCmd> ServiceCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // No sub-command on the line yields missing_subcommand; a name with no branch below yields
  // invalid_subcommand.
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  // Only install goes through r.finish, since it alone reads from the Reader.
  if (n == "install") return r.finish(ServiceCmd{Install{.system = r.flag("system")}});
  if (n == "uninstall") return ServiceCmd{Uninstall{}};
  if (n == "status") return ServiceCmd{Status{}};
  if (n == "restart") return ServiceCmd{Restart{}};
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi
