/*
 * Declares the `config` group's show, set and unset sub-commands and reads the chosen one back
 * into a ConfigCmd. set and unset take required positional texts. The key is carried as text and
 * is not checked here against the list in the help.
 */
#include "cli/config.hpp"

namespace deza_vezi {

using cli::Kind;

cli::Node ConfigCmd::add_commands(cli::Node group) {
  group.command(cli::Node("show", "Print the config path + contents"));
  group.command(cli::Node("set",
                          "Set a scalar field (api-url | device-name | token-store | model | decision-model | "
                          "transcribe-model | llama-server | llama-libs | ctx-size | flash-attn | kv-cache-type)")
                    .arg(cli::positional("key", Kind::text).make_required())
                    .arg(cli::positional("value", Kind::text).make_required()));
  group.command(cli::Node("unset", "Remove a scalar field so it falls back to its default / auto-detect")
                    .arg(cli::positional("key", Kind::text).make_required()));
  return group;
}

cli::Parsed<ConfigCmd> ConfigCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  if (c->name == "show") return ConfigCmd{Show{}};
  // Positionals are matched in declaration order, so `config set ctx-size 8192` gives
  // Set{"ctx-size", "8192"}.
  if (c->name == "set") return r.finish(ConfigCmd{Set{.key = r.text("key"), .value = r.text("value")}});
  if (c->name == "unset") return r.finish(ConfigCmd{Unset{.key = r.text("key")}});
  return cli::invalid_subcommand(c->name);
}

}  // namespace deza_vezi
