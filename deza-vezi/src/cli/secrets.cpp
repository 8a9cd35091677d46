/*
 * Declares the `secrets` sub-command grammar and reads its parse result back into a SecretsCmd.
 * augment_subcommands attaches one Node per sub-command with its arguments. from_arg_matches_mut
 * takes the chosen sub-command and reads each argument by the name it was declared under, so a
 * name changed on one side must change on the other. Sub-commands without arguments return their
 * record at once; the rest are built through a Reader and passed to its finish.
 */
#include "cli/secrets.hpp"

namespace deza_vezi::secrets::commands {

using cli::Kind;

namespace {

// The required positional alias shared by store, allow-http, allow-browser, clear-usages and rm;
// add takes its alias as a required option instead.
cli::Arg alias_arg() { return cli::positional("alias", Kind::text).make_required(); }
// An optional account option. vaults, items and fields use the empty default help, while add
// passes its own text.
cli::Arg account_arg(std::string_view help = {}) { return cli::option("account", Kind::optional_text, help); }

}  // namespace

// Takes the group node by value, adds every sub-command to it and returns it, so the caller must
// use the returned node rather than its argument.
cli::Node SecretsCmd::augment_subcommands(cli::Node secrets) {
  secrets.command(cli::Node(
      "status", "Show alias counts, pending OS keychain cleanup and, for 1Password aliases, the op status"));
  secrets.command(cli::Node("accounts", "List signed-in 1Password accounts"));
  secrets.command(cli::Node("vaults", "List 1Password vaults").arg(account_arg()));
  secrets.command(cli::Node("items", "List items in a vault (to find an op://Vault/Item locator)")
                      .arg(cli::positional("vault", Kind::text).make_required())
                      .arg(account_arg()));
  // Both vault and item are required positionals, taken in that order.
  secrets.command(cli::Node("fields", "List an item's selectable fields without their values")
                      .arg(cli::positional("vault", Kind::text).make_required())
                      .arg(cli::positional("item", Kind::text).make_required())
                      .arg(account_arg()));
  secrets.command(cli::Node("list", "List configured metadata without reading either provider"));
  // fields is given under the long form `field` and split at commas into separate entries. Both
  // fields and stdin declare a conflict with stdin_json, so the JSON pipe cannot be combined with
  // either, while stdin and fields may appear together.
  secrets.command(
      cli::Node("store", "Store or migrate an alias in this profile's OS keychain; values never go in arguments")
          .arg(alias_arg())
          .arg(cli::option("label", Kind::optional_text))
          .arg(cli::option("fields", Kind::text_list)
                   .long_form("field")
                   .comma_separated()
                   .conflicts("stdin_json"))
          .arg(cli::flag("stdin", "Read one value from a pipe, stripping one final line ending").conflicts("stdin_json"))
          .arg(cli::flag("stdin_json", "Read a JSON object mapping field identifiers to values from a pipe")));
  secrets.command(cli::Node("recover", "Retry pending OS keychain cleanup using the persisted catalog"));
  // alias and locator are required options, not positionals, so both must be named on the line;
  // fields is split at commas, as its help example shows.
  secrets.command(
      cli::Node("add", "Add a curated 1Password alias")
          .arg(cli::option("alias", Kind::text).make_required())
          .arg(cli::option("locator", Kind::text).make_required())
          .arg(cli::option("fields", Kind::text_list, "Allowed fields, comma-separated (e.g. username,password)")
                   .comma_separated())
          .arg(cli::option("url", Kind::optional_text))
          .arg(account_arg("The 1Password account uuid to read from (for multi-account setups)"))
          .arg(cli::option("label", Kind::optional_text)));
  secrets.command(cli::Node("allow-http", "Grant HTTP use from a local JSON policy (metadata only)")
                      .arg(alias_arg())
                      .arg(cli::option("policy", Kind::text).make_required()));
  secrets.command(cli::Node("allow-browser", "Grant a protected browser form and actions from a local JSON policy")
                      .arg(alias_arg())
                      .arg(cli::option("policy", Kind::text).make_required()));
  secrets.command(
      cli::Node("configure-browser", "Configure a server as the protected browser using a local JSON configuration")
          .arg(cli::positional("server", Kind::text).make_required())
          .arg(cli::option("config", Kind::text).make_required()));
  // The reference positional is required; action may be left out, leaving the record's action
  // empty.
  secrets.command(cli::Node("browser", "Log in, optionally perform a configured action, then destroy the private context")
                      .arg(cli::positional("reference", Kind::text).make_required())
                      .arg(cli::option("action", Kind::optional_text)));
  secrets.command(cli::Node("clear-usages", "Revoke all configured uses of an alias").arg(alias_arg()));
  secrets.command(
      cli::Node("request", "Execute an HTTP operation from a JSON request containing a secret reference")
          .arg(cli::option("request", Kind::text).make_required()));
  secrets.command(cli::Node("rm", "Remove a curated alias").arg(alias_arg()));
  return secrets;
}

// cli::chosen yields the selected sub-command's name and its own matches; with none selected the
// result is missing_subcommand. The Reader reads the child matches, not m.
cli::Parsed<SecretsCmd> SecretsCmd::from_arg_matches_mut(cli::Matches& m) {
  auto c = cli::chosen(m);
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  if (n == "status") return SecretsCmd{Status{}};
  if (n == "accounts") return SecretsCmd{Accounts{}};
  // Every branch that reads arguments wraps its record in r.finish, which produces the final
  // Parsed after the Reader's reads.
  if (n == "vaults") return r.finish(SecretsCmd{Vaults{.account = r.optional_text("account")}});
  if (n == "items")
    return r.finish(SecretsCmd{Items{.vault = r.text("vault"), .account = r.optional_text("account")}});
  if (n == "fields")
    return r.finish(
        SecretsCmd{Fields{.vault = r.text("vault"), .item = r.text("item"), .account = r.optional_text("account")}});
  if (n == "list") return SecretsCmd{List{}};
  if (n == "store")
    return r.finish(SecretsCmd{Store{.alias = r.text("alias"),
                                     .label = r.optional_text("label"),
                                     .fields = r.text_list("fields"),
                                     .stdin = r.flag("stdin"),
                                     .stdin_json = r.flag("stdin_json")}});
  if (n == "recover") return SecretsCmd{Recover{}};
  if (n == "add")
    return r.finish(SecretsCmd{Add{.alias = r.text("alias"),
                                   .locator = r.text("locator"),
                                   .fields = r.text_list("fields"),
                                   .url = r.optional_text("url"),
                                   .account = r.optional_text("account"),
                                   .label = r.optional_text("label")}});
  // policy, config and request are read with r.path, so they arrive as std::filesystem::path
  // rather than text.
  if (n == "allow-http") return r.finish(SecretsCmd{AllowHttp{.alias = r.text("alias"), .policy = r.path("policy")}});
  if (n == "allow-browser")
    return r.finish(SecretsCmd{AllowBrowser{.alias = r.text("alias"), .policy = r.path("policy")}});
  if (n == "configure-browser")
    return r.finish(SecretsCmd{ConfigureBrowser{.server = r.text("server"), .config = r.path("config")}});
  if (n == "browser")
    return r.finish(SecretsCmd{Browser{.reference = r.text("reference"), .action = r.optional_text("action")}});
  if (n == "clear-usages") return r.finish(SecretsCmd{ClearUsages{r.text("alias")}});
  if (n == "request") return r.finish(SecretsCmd{Request{r.path("request")}});
  if (n == "rm") return r.finish(SecretsCmd{Rm{r.text("alias")}});
  // Reached when the chosen name matches none of the branches above, for example a sub-command
  // added to the grammar but not read here.
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi::secrets::commands
