/*
 * Builds the argument tree of the `acp` group and turns a parse result back into an `AcpCmd`.
 * `add_commands` attaches the `profile` subgroup, then every other subcommand with its arguments,
 * help text and flag conflicts. `from_parsed` finds the chosen subcommand by name and reads each
 * argument into the matching variant member. It uses the same string names that `add_commands`
 * declared, so a rename must be made in both places. Subcommands with arguments return through
 * `Reader::finish`. Those without arguments, and `profile`, return directly.
 */
#include "cli/acp.hpp"

namespace deza_vezi {

using cli::Kind;

namespace {

// Shared by `install` and `add`. The `edit` command has its own wording for `--cwd`.
constexpr std::string_view cwd_help =
    "The agent's working directory — the project it operates on. Defaults to a dedicated dir under the config dir";
// Shared by `install` and `add`. The `edit` command words its `--ask_tools` flag as a change of
// setting.
constexpr std::string_view ask_tools_help =
    "Put each tool call to whoever is in the Zolt thread instead of answering it here, refusing if nobody does. It "
    "runs with your own rights, so this hands that decision to a person in a web app";
// Shared by `install` and `add`. The `edit` command adds a note about `--clear parallelism` to its
// own text.
constexpr std::string_view parallelism_help =
    "How many conversations this agent may work on at once (1–32). Unset means one running turn. Each turn reads "
    "files and runs tools on this machine, and not every adapter tolerates concurrent sessions";
// Shared by `add` and `edit`. The `install` command gives `--profile` a shorter help text.
constexpr std::string_view profile_change_help =
    "Local authentication profile. Change it only after disabling the agent";

// The required positional id used by `edit`, `update`, `check`, `options`, `rm`, `enable`,
// `disable` and `chat`.
cli::Arg id_arg() { return cli::positional("id", Kind::text).make_required(); }

// The values are stored under "args" but typed as `--arg`, one value per repeat. `hyphen_values`
// lets a value such as `--experimental-acp` be taken as a value rather than as an option.
cli::Arg arg_list(std::string_view help) {
  return cli::option("args", Kind::text_list, help).long_form("arg").hyphen_values();
}

}  // namespace

cli::Node AcpCmd::add_commands(cli::Node group) {
  // The profile subgroup gets its subcommands from `ProfileCmd`, so its grammar and its reader
  // stay in one place.
  group.command(acp::profiles::ProfileCmd::add_commands(
      cli::Node("profile", "Manage local ACP authentication profiles").group()));

  group.command(cli::Node("catalog", "List the agents this node knows how to run (● = already configured)"));

  // The conflict with `ask_tools` is declared on `allow_tools` alone.
  group.command(
      cli::Node("install",
                "Configure one of the catalog agents — the short way to add Claude Code, Codex, Qwen… without knowing "
                "its adapter package or its ACP flag. The npm adapter is pinned to the version the registry serves "
                "right now")
          .arg(cli::positional("catalog_id", Kind::text, "A catalog id (see `deza-vezi acp catalog`)").make_required())
          .arg(cli::option("id", Kind::optional_text, "A distinct configured instance id (defaults to the catalog id)"))
          .arg(cli::option("profile", Kind::optional_text, "Local authentication profile"))
          .arg(cli::option("cwd", Kind::optional_text, cwd_help))
          .arg(cli::flag("allow_tools",
                         "Approve the tool calls this agent asks permission for. Off by default, so the node refuses "
                         "them — but an agent in a permissive session mode never asks. It runs with your own rights")
                   .conflicts("ask_tools"))
          .arg(cli::flag("ask_tools", ask_tools_help))
          .arg(cli::option("parallelism", Kind::optional_u32, parallelism_help))
          .arg(cli::flag("disabled", "Configure it disabled (default is enabled)"))
          .arg(cli::flag("no_pin",
                         "Don't ask the registry for a version — configure the bare package, which resolves to "
                         "whatever is latest each time the node starts it"))
          .arg(cli::flag("force",
                         "Move an already-configured agent onto the catalog's command and the current adapter "
                         "version, keeping its working directory, environment and permission policy. Without it, an "
                         "install leaves an existing entry alone and only turns it on"))
          .arg(cli::flag("no_check",
                         "Skip the launch check (for scripts, or when the agent's own CLI isn't installed on this "
                         "machine yet)")));

  // Unlike the other commands, `add` takes its id, name and command as required options, not as
  // positionals.
  group.command(
      cli::Node("add", "Add an ACP agent")
          .arg(cli::option("id", Kind::text).make_required())
          .arg(cli::option("name", Kind::text).make_required())
          .arg(cli::option("command", Kind::text, "The command that speaks ACP on stdio (e.g. `npx`, `goose`)")
                   .make_required())
          .arg(arg_list("A command argument (repeat for several). Values starting with `-` (e.g. "
                        "`--experimental-acp`) are allowed"))
          .arg(cli::option("env", Kind::text_list, "An environment variable as K=V (repeat for several)"))
          .arg(cli::option("profile", Kind::optional_text, profile_change_help))
          .arg(cli::option("cwd", Kind::optional_text, cwd_help))
          .arg(cli::flag("allow_tools",
                         "Approve the tool calls this agent asks permission for. Off by default, so the node refuses "
                         "them. Whether the agent asks at all is its own decision: in a permissive session mode it "
                         "uses its own file and shell tools without ever submitting them here. An ACP agent runs with "
                         "your own rights, and this setting does not sandbox it")
                   .conflicts("ask_tools"))
          .arg(cli::flag("ask_tools", ask_tools_help))
          .arg(cli::option("parallelism", Kind::optional_u32, parallelism_help))
          .arg(cli::flag("disabled", "Add it disabled (default is enabled)"))
          .arg(cli::flag("no_check",
                         "Skip the launch check (for scripts, or when configuring an agent whose command isn't "
                         "installed on this machine yet)")));

  // Every field except the id is optional or a list here. Among the three tool flags, each pair is
  // declared conflicting: `allow_tools` with both others, and `deny_tools` with `ask_tools`.
  group.command(
      cli::Node("edit",
                "Change a configured ACP agent — only what you pass changes (e.g. bump a pinned adapter version "
                "without retyping the whole entry)")
          .arg(id_arg())
          .arg(cli::option("name", Kind::optional_text, "New display name"))
          .arg(cli::option("command", Kind::optional_text, "New command that speaks ACP on stdio"))
          .arg(arg_list("Replace the whole argument list (repeat for several). Values starting with `-` (e.g. "
                        "`--experimental-acp`) are allowed"))
          .arg(cli::option("env", Kind::text_list, "Replace the whole environment, as K=V (repeat for several)"))
          .arg(cli::option("profile", Kind::optional_text, profile_change_help))
          .arg(cli::option("cwd", Kind::optional_text, "New working directory — the project the agent operates on"))
          .arg(cli::flag("allow_tools",
                         "Start approving the tool calls this agent asks permission for. An ACP agent runs with your "
                         "own rights")
                   .conflicts("deny_tools")
                   .conflicts("ask_tools"))
          .arg(cli::flag("deny_tools", "Stop approving them — it then answers and reads, but can't act on this machine")
                   .conflicts("ask_tools"))
          .arg(cli::flag("ask_tools",
                         "Start putting each tool call to whoever is in the Zolt thread instead of answering it here, "
                         "refusing if nobody does"))
          .arg(cli::option("parallelism", Kind::optional_u32,
                           "How many conversations this agent may work on at once (1–32). `--clear parallelism` "
                           "returns to one running turn"))
          .arg(cli::option("clear", Kind::text_list,
                           "Drop a field back to its default: args | env | cwd | parallelism (repeat for several). "
                           "Clearing `cwd` returns the agent to its scratch dir, and `parallelism` to one running turn")
                   .value("FIELD"))
          .arg(cli::flag("no_check",
                         "Skip the launch check (for scripts, or when the new command isn't installed on this machine "
                         "yet)")));

  // Besides the id, this command only takes `--no_check`.
  group.command(
      cli::Node("update",
                "Move a configured agent onto the adapter version the registry serves now — the gesture `acp list` "
                "points at with `0.70.0 → 0.75.0`. Only the pinned version moves: command, working directory, "
                "environment and policy stay. A running node restarts the agent once the entry is written")
          .arg(id_arg())
          .arg(cli::flag("no_check", "Skip the launch check (for scripts)")));

  group.command(
      cli::Node("list", "List configured ACP agents, and whether each one's adapter is behind the ACP registry"));
  group.command(cli::Node("check",
                          "Launch an agent, complete the ACP handshake, and report what it is — the check to run "
                          "before pointing Zolt at it")
                    .arg(id_arg()));
  group.command(cli::Node("options",
                          "Show what an agent can be set to — its models, its effort levels, its own switches and its "
                          "modes — read the way Zolt reads it for an agent form, with no conversation open")
                    .arg(id_arg()));
  group.command(cli::Node("ps", "Show the ACP agent processes on this machine and who started them"));
  group.command(cli::Node("clean", "Stop agent processes left behind by a node that is no longer running"));
  group.command(cli::Node("rm", "Remove an ACP agent by id").arg(id_arg()));
  group.command(cli::Node("enable", "Enable an ACP agent").arg(id_arg()));
  group.command(cli::Node("disable", "Disable an ACP agent").arg(id_arg()));
  group.command(cli::Node("on", "Turn ACP hosting on (serve agents to Zolt)"));
  group.command(cli::Node("off", "Turn ACP hosting off (stop serving agents; keeps the config)"));
  // The prompt is an optional positional, so one node serves both one-shot and interactive use.
  // `--json` is declared as a plain flag here.
  group.command(
      cli::Node("chat",
                "Talk to an agent from this terminal — the same path Zolt drives, so it proves the agent works here "
                "before pointing Zolt at it")
          .arg(id_arg())
          .arg(cli::positional("prompt", Kind::optional_text,
                               "Send one prompt and exit; omit for an interactive session. The exit code says how the "
                               "turn ended: 0 answered, 2 invalid input, 3 agent failed, 4 login required, 5 refused, "
                               "6 truncated, 7 cancelled, 1 anything else"))
          .arg(cli::option("instructions", Kind::optional_text,
                           "Open the session with these instructions, the way Zolt does for an agent that carries them "
                           "— so what a Zolt thread would send can be proved from here"))
          .arg(cli::flag("json",
                         "Print one JSON line with the turn's result instead of its stream, for a script (needs a "
                         "prompt)")));
  return group;
}

// Each branch reads only the names its subcommand declared in `add_commands`.
cli::Parsed<AcpCmd> AcpCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // No subcommand given gives a `missing_subcommand` error.
  if (!c) return cli::missing_subcommand();
  // The reader works on the chosen subcommand's own matches, not on the group's.
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  // Delegated whole to `ProfileCmd::from_parsed`. Its error passes up unchanged, and no `finish`
  // is called here.
  if (n == "profile") {
    auto p = acp::profiles::ProfileCmd::from_parsed(*c->matches);
    if (!p.ok()) return p.error();
    return AcpCmd{Profile{std::move(p).value()}};
  }
  // Argument-free subcommands skip `finish`, since nothing was read.
  if (n == "catalog") return AcpCmd{Catalog{}};
  // The designated initializers follow the member order of `Install`. They are evaluated in that
  // order, so the `Reader` calls run top to bottom before `finish` receives the command.
  if (n == "install")
    return r.finish(AcpCmd{Install{.catalog_id = r.text("catalog_id"),
                                   .id = r.optional_text("id"),
                                   .profile = r.optional_text("profile"),
                                   .cwd = r.optional_text("cwd"),
                                   .allow_tools = r.flag("allow_tools"),
                                   .ask_tools = r.flag("ask_tools"),
                                   .parallelism = r.optional_u32("parallelism"),
                                   .disabled = r.flag("disabled"),
                                   .no_pin = r.flag("no_pin"),
                                   .force = r.flag("force"),
                                   .no_check = r.flag("no_check")}});
  // The list arguments are read with `text_list`, so a repeated `--arg` or `--env` gives several
  // entries.
  if (n == "add")
    return r.finish(AcpCmd{Add{.id = r.text("id"),
                               .name = r.text("name"),
                               .command = r.text("command"),
                               .args = r.text_list("args"),
                               .env = r.text_list("env"),
                               .profile = r.optional_text("profile"),
                               .cwd = r.optional_text("cwd"),
                               .allow_tools = r.flag("allow_tools"),
                               .ask_tools = r.flag("ask_tools"),
                               .parallelism = r.optional_u32("parallelism"),
                               .disabled = r.flag("disabled"),
                               .no_check = r.flag("no_check")}});
  // Each optional here stays empty unless its option was given. `clear` is the list of `--clear`
  // fields.
  if (n == "edit")
    return r.finish(AcpCmd{Edit{.id = r.text("id"),
                                .name = r.optional_text("name"),
                                .command = r.optional_text("command"),
                                .args = r.text_list("args"),
                                .env = r.text_list("env"),
                                .profile = r.optional_text("profile"),
                                .cwd = r.optional_text("cwd"),
                                .allow_tools = r.flag("allow_tools"),
                                .deny_tools = r.flag("deny_tools"),
                                .ask_tools = r.flag("ask_tools"),
                                .parallelism = r.optional_u32("parallelism"),
                                .clear = r.text_list("clear"),
                                .no_check = r.flag("no_check")}});
  // `no_check` is the only field apart from the id.
  if (n == "update") return r.finish(AcpCmd{Update{.id = r.text("id"), .no_check = r.flag("no_check")}});
  if (n == "list") return AcpCmd{List{}};
  // The single-id alternatives are filled by aggregate order, with the id as their only member.
  if (n == "check") return r.finish(AcpCmd{Check{r.text("id")}});
  if (n == "options") return r.finish(AcpCmd{Options{r.text("id")}});
  if (n == "ps") return AcpCmd{Ps{}};
  if (n == "clean") return AcpCmd{Clean{}};
  if (n == "rm") return r.finish(AcpCmd{Rm{r.text("id")}});
  if (n == "enable") return r.finish(AcpCmd{Enable{r.text("id")}});
  if (n == "disable") return r.finish(AcpCmd{Disable{r.text("id")}});
  if (n == "on") return AcpCmd{On{}};
  if (n == "off") return AcpCmd{Off{}};
  if (n == "chat")
    return r.finish(AcpCmd{Chat{.id = r.text("id"),
                                .prompt = r.optional_text("prompt"),
                                .instructions = r.optional_text("instructions"),
                                .json = r.flag("json")}});
  // Any name not matched above gives an `invalid_subcommand` error.
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi
