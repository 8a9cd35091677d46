/*
 * Declares the `model` group's three sub-commands and reads the chosen one back into a ModelCmd,
 * using the same names and the `id` argument in both steps.
 */
#include "cli/model.hpp"

namespace deza_vezi {

using cli::Kind;

cli::Node ModelCmd::add_commands(cli::Node group) {
  group.command(cli::Node("list", "List the model catalog (✓ = already downloaded)"));
  group.command(cli::Node("download", "Download + checksum-verify a model by id")
                    .arg(cli::positional("id", Kind::text).make_required()));
  group.command(cli::Node("rm", "Delete a downloaded model by id (frees the cache)")
                    .arg(cli::positional("id", Kind::text).make_required()));
  return group;
}

cli::Parsed<ModelCmd> ModelCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  // List has no fields to read, so it is returned without finish().
  if (c->name == "list") return ModelCmd{List{}};
  if (c->name == "download") return r.finish(ModelCmd{Download{r.text("id")}});
  if (c->name == "rm") return r.finish(ModelCmd{Rm{r.text("id")}});
  // An unhandled name becomes invalid_subcommand.
  return cli::invalid_subcommand(c->name);
}

}  // namespace deza_vezi
