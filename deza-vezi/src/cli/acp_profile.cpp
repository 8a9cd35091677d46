/*
 * Declares the `acp profile` subcommands and reads the parsed matches back into a `ProfileCmd`, in
 * the same manner as the `acp` group. `provider` accepts only the listed names, and `region` is
 * optional with labelled choices. `from_parsed` switches on the subcommand name and reads the
 * argument names declared here.
 */
#include "cli/acp_profile.hpp"

namespace deza_vezi::acp::profiles {

using cli::Kind;

namespace {

cli::Arg id_arg() { return cli::positional("id", Kind::text).make_required(); }

}  // namespace

cli::Node ProfileCmd::add_commands(cli::Node profile) {
  // Providers in their fixed order; regions of every provider, in provider order.
  profile.command(
      cli::Node("add", "Create a private authentication profile")
          .arg(id_arg())
          .arg(cli::positional("name", Kind::text).make_required())
          .arg(cli::positional("provider", Kind::text).make_required().choices({{"claude", {}}, {"codex", {}}, {"kimi", {}}}))
          .arg(cli::positional("region", Kind::optional_text, "Account region; uses the provider's default when omitted")
                   .choices({{"global", "Kimi (Global)"}, {"mainland-cn", "Kimi (Mainland China)"}})));
  profile.command(cli::Node("list"));
  profile.command(cli::Node("show", "Show metadata and the native login command for this profile").arg(id_arg()));
  profile.command(
      cli::Node("check", "Query the native CLI's saved identity and, when known, the subscription's quotas").arg(id_arg()));
  profile.command(cli::Node("rename").arg(id_arg()).arg(cli::positional("name", Kind::text).make_required()));
  profile.command(cli::Node("remove", "Remove an unused definition, retaining its provider files").arg(id_arg()));
  return profile;
}

cli::Parsed<ProfileCmd> ProfileCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // No subcommand given gives a `missing_subcommand` error.
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  // All four fields are read in declaration order before `finish` receives the command.
  if (n == "add")
    return r.finish(ProfileCmd{Add{.id = r.text("id"),
                                   .name = r.text("name"),
                                   .provider = r.text("provider"),
                                   .region = r.optional_text("region")}});
  // `list` takes no arguments and skips `finish`.
  if (n == "list") return ProfileCmd{List{}};
  if (n == "show") return r.finish(ProfileCmd{Show{r.text("id")}});
  if (n == "check") return r.finish(ProfileCmd{Check{r.text("id")}});
  if (n == "rename") return r.finish(ProfileCmd{Rename{.id = r.text("id"), .name = r.text("name")}});
  if (n == "remove") return r.finish(ProfileCmd{Remove{r.text("id")}});
  // Any name not matched above gives an `invalid_subcommand` error.
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi::acp::profiles
