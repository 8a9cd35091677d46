/*
 * Gives an on/off group its two argument-free sub-commands and maps the chosen one to Toggle::On
 * or Toggle::Off, with missing_subcommand and invalid_subcommand for none or another name.
 */
#include "cli/toggle.hpp"

namespace deza_vezi {

cli::Node Toggle::add_commands(cli::Node group) {
  group.command(cli::Node("on", "Turn it on"));
  group.command(cli::Node("off", "Turn it off"));
  return group;
}

cli::Parsed<Toggle> Toggle::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  if (!c) return cli::missing_subcommand();
  if (c->name == "on") return Toggle{On{}};
  if (c->name == "off") return Toggle{Off{}};
  return cli::invalid_subcommand(c->name);
}

}  // namespace deza_vezi
