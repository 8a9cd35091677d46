/*
 * Declares the program's whole top-level command set and reads a parse result back into a Command.
 * add_commands builds the plain commands inline. It hands each group to its record's own
 * add_commands, on a node made by group(). from_parsed dispatches on the chosen name: it reads a
 * plain command's arguments through a Reader and passes a group's matches on to that group's
 * from_parsed. Cli::grammar wraps the result into the program node. The names and argument ids in
 * the two methods must match one to one, since only string compares tie them together.
 */
#include "cli/command.hpp"

namespace deza_vezi {

using cli::Kind;

namespace {

// Groups require a sub-command and show their help when given nothing else.
cli::Node group(std::string name) { return std::move(cli::Node(std::move(name)).group()); }

}  // namespace

// Commands are appended in this order, and Node::commands keeps registration order for display, so
// help lists them as written here. Each group starts as group(name), which sets requires_command
// and help_when_empty, before its record's add_commands fills it.
cli::Node Command::add_commands(cli::Node program) {
  program.command(cli::Node("init",
                            "Write a starter config.toml in the OS config dir. Optional — `pair` writes one itself; "
                            "use this only to edit the settings before pairing"));

  // Ids with underscores become dashed long names: "api_url" gives --api-url <API_URL>, and
  // "no_run" gives --no-run. For token_store, value() replaces the derived <TOKEN_STORE> with
  // <keychain|file> in help. The argument itself stays optional_text with no choices.
  program.command(
      cli::Node("pair",
                "Pair this node with Zolt (device-code flow); stores the token, then goes live by starting `run` (pass "
                "`--no-run` to just store the token). Needs no config: it targets the built-in Zolt instance under "
                "this machine's own name unless `--api-url` / `--name` (or an existing config) say otherwise")
          .arg(cli::option("api_url", Kind::optional_text,
                           "The Zolt instance to pair with, e.g. `https://zolt.example.com/api`. Defaults to the "
                           "configured one, else the instance this build targets"))
          .arg(cli::option("name", Kind::optional_text,
                           R"(How this node shows up in Zolt's "Connected Devices". Defaults to the configured name, else this machine's own name)"))
          .arg(cli::flag("token",
                         "Skip the browser flow: read a Zolt API key from stdin and store it (Settings → API keys). "
                         "For fully-headless boxes (SSH / CI). Read from stdin — not an argument — so the key never "
                         "lands in shell history"))
          .arg(cli::flag("no_run",
                         "Store the token but don't start `run` afterwards. For scripts/CI that pair now and serve "
                         "later (or install the service separately)"))
          .arg(cli::flag("force",
                         "Re-pair even when this node already holds a valid token (replaces it, needs a fresh "
                         "approval). Without it, pairing a working node is refused"))
          .arg(cli::option("token_store", Kind::optional_text,
                           "Where to keep the token: `keychain` (the OS keychain — the default) or `file` "
                           "(`<config-dir>/token`, mode 600) for a machine with no Secret Service (a container, a "
                           "headless server). Written to config.toml so `run`, `status` and `unpair` read the same "
                           "place. Or set `DEZA_VEZI_TOKEN` for the process and skip pairing altogether")
                   .value("keychain|file")));

  program.command(cli::Node(
      "unpair",
      "Forget this profile's pairing: remove its token from the OS keychain and the stamp beside the config, and say "
      "so. The key stays valid in Zolt until revoked (Settings → API keys), and a node already running keeps serving "
      "until it restarts. Other profiles are untouched; `pair` again to re-pair"));

  program.command(cli::Node("run", "Connect to Zolt and serve tools + inference until Ctrl-C")
                      .arg(cli::flag("daemon",
                                     "Detach from this terminal and keep serving after it closes: the output goes to "
                                     "`<config-dir>/deza-vezi.log`, `deza-vezi status` shows the node, `deza-vezi "
                                     "stop` ends it. For a machine with no process manager to install a service into "
                                     "(a container, a login without `systemd --user`)")));

  program.command(cli::Node("stop",
                            "Stop the node serving this profile — the one `run --daemon` started, or a foreground "
                            "`run` in another terminal — and wait for it to leave. A node the OS service runs is "
                            "refused, since the service would restart it"));

  program.command(cli::Node("status", "Show config + readiness and the live state of a running node")
                      .arg(cli::flag("json",
                                     "Print the same facts as one JSON object — for a script or an installer, "
                                     "instead of parsing the human lines")));

  program.command(cli::Node("update", "Check whether a newer deza-vezi release is available"));

  program.command(cli::Node("version", "Print the running deza-vezi version"));

  // lines is Kind::count, an unsigned 64-bit value, defaulted to "50". The default is applied as
  // if given and matches the 50 that Logs.lines starts with. The four filter flags declare no
  // conflicts, so several may be set at once.
  program.command(cli::Node("logs", "Show the tool + inference diagnostics log")
                      .arg(cli::option("lines", Kind::count, "How many recent lines to show")
                               .short_form('n')
                               .defaults_to("50"))
                      .arg(cli::flag("tools", "Only tool calls"))
                      .arg(cli::flag("inference", "Only inference events"))
                      .arg(cli::flag("transcribe", "Only transcription jobs"))
                      .arg(cli::flag("acp", "Only ACP agent turns"))
                      .arg(cli::flag("follow", "Follow new lines until Ctrl-C").short_form('f')));

  // inference and tools are built from the same Toggle grammar. Only their about text, and the
  // alternative from_parsed wraps them in, tell them apart.
  program.command(Toggle::add_commands(group("inference")).about_text("Globally enable/disable serving inference"));

  program.command(Toggle::add_commands(group("tools")).about_text("Globally enable/disable serving tools"));

  program.command(ConfigCmd::add_commands(group("config")).about_text("View or edit the config"));

  program.command(ModelCmd::add_commands(group("model")).about_text("Manage radi models"));

  // prompt is an optional positional, so `chat` alone leaves Chat.prompt as nullopt, while `chat
  // hi` sets it to "hi".
  program.command(
      cli::Node("chat",
                "Talk to the chat model from this terminal — the path Zolt's inference takes, with this node's tuning. "
                "Loads its own copy of the model, so it works with or without a running node")
          .arg(cli::positional("prompt", Kind::optional_text, "Send one message and exit; omit for a conversation"))
          .arg(cli::option("model", Kind::optional_text, "A downloaded chat model to use instead of the configured one"))
          .arg(cli::flag("think", "Show the model's reasoning (on stderr) for a model that thinks")));

  // file is a required text positional, which is why Decide.file is a plain string rather than an
  // optional.
  program.command(
      cli::Node("decide",
                "Answer one decision from this terminal with the decision model — the path Zolt's decisions take, "
                "minus the WebSocket. Loads its own copy of the model, so it works with or without a running node")
          .arg(cli::positional("file", Kind::text, "A JSON decision request, `{state, questions}` (`-` reads stdin)")
                   .make_required())
          .arg(cli::option("model", Kind::optional_text,
                           "A downloaded decision model to use instead of the configured one"))
          .arg(cli::flag("json", "Print the whole answer Zolt would receive, as JSON")));

  program.command(TranscribeCmd::add_commands(group("transcribe"))
                      .about_text("Local transcription: run the daemon, submit files, query jobs (feature `stt`)"));

  program.command(McpCmd::add_commands(group("mcp")).about_text("Manage local MCP servers"));

  program.command(
      AcpCmd::add_commands(group("acp")).about_text("Manage local ACP agents (Claude Code, Codex, …) this node hosts"));

  // Unlike the other groups, secrets is built through augment_subcommands and read back through
  // from_arg_matches_mut. Both are entry points of its own module.
  program.command(secrets::commands::SecretsCmd::augment_subcommands(group("secrets"))
                      .about_text("Manage curated secrets + see the 1Password connection"));

  program.command(
      AgentCmd::add_commands(group("agent"))
          .about_text(R"(Manage this device's "My Agents" — inference (LLM) and transcription (Parakeet))"));

  program.command(
      ServiceCmd::add_commands(group("service"))
          .about_text("Run as a background OS service (launchd / systemd) — start at login, restart on crash"));

  // Every topic choice carries help text, so describe() renders them as a "Possible values:" block
  // rather than an inline list. from_parsed still maps the chosen text through
  // skills::topic_from_name.
  program.command(
      cli::Node("skills",
                "Print how this node works, as markdown: what it serves, and how each family is configured. Written "
                "for an agent that has to drive this CLI without reading every `--help` first. Pass a topic for just "
                "one family")
          .arg(cli::positional("topic", Kind::optional_text, "One family instead of the whole manual")
                   .choices({{"overview", "What this node is, the config dir, the command index"},
                             {"inference", "Serving a local LLM"},
                             {"acp", "Hosting coding agents (Claude Code, Codex, …)"},
                             {"transcription", "Offline speech-to-text"},
                             {"tools", "Local MCP servers and the secrets they use"}})));
  return program;
}

cli::Parsed<Command> Command::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // With no chosen command there is nothing to read, and the missing-sub-command error is
  // returned.
  if (!c) return cli::missing_subcommand();
  // Only plain commands use this reader. Groups pass *c->matches on to their own from_parsed
  // instead.
  cli::Reader r(*c->matches);
  // A group's reader error passes through unchanged.
  auto wrap = [](auto parsed, auto make) -> cli::Parsed<Command> {
    if (!parsed.ok()) return parsed.error();
    return Command{make(std::move(parsed).value())};
  };
  const std::string& n = c->name;
  // Commands that declare no arguments return their record directly, bypassing r and finish.
  if (n == "init") return Command{Init{}};
  // Each field is read by its grammar id. The whole record is the argument of finish, so finish
  // runs only after every read.
  if (n == "pair")
    return r.finish(Command{Pair{.api_url = r.optional_text("api_url"),
                                 .name = r.optional_text("name"),
                                 .token = r.flag("token"),
                                 .no_run = r.flag("no_run"),
                                 .force = r.flag("force"),
                                 .token_store = r.optional_text("token_store")}});
  if (n == "unpair") return Command{Unpair{}};
  if (n == "run") return r.finish(Command{Run{.daemon = r.flag("daemon")}});
  if (n == "stop") return Command{Stop{}};
  if (n == "status") return r.finish(Command{Status{.json = r.flag("json")}});
  if (n == "update") return Command{Update{}};
  if (n == "version") return Command{Version{}};
  // lines is read with count, matching its Kind::count in the grammar.
  if (n == "logs")
    return r.finish(Command{Logs{.lines = r.count("lines"),
                                 .tools = r.flag("tools"),
                                 .inference = r.flag("inference"),
                                 .transcribe = r.flag("transcribe"),
                                 .acp = r.flag("acp"),
                                 .follow = r.flag("follow")}});
  if (n == "inference") return wrap(Toggle::from_parsed(*c->matches), [](Toggle t) { return Inference{t}; });
  if (n == "tools") return wrap(Toggle::from_parsed(*c->matches), [](Toggle t) { return Tools{t}; });
  if (n == "config")
    return wrap(ConfigCmd::from_parsed(*c->matches), [](ConfigCmd x) { return Config{std::move(x)}; });
  if (n == "model") return wrap(ModelCmd::from_parsed(*c->matches), [](ModelCmd x) { return Model{std::move(x)}; });
  if (n == "chat")
    return r.finish(Command{Chat{
        .prompt = r.optional_text("prompt"), .model = r.optional_text("model"), .think = r.flag("think")}});
  if (n == "decide")
    return r.finish(
        Command{Decide{.file = r.text("file"), .model = r.optional_text("model"), .json = r.flag("json")}});
  if (n == "transcribe")
    return wrap(TranscribeCmd::from_parsed(*c->matches), [](TranscribeCmd x) { return Transcribe{std::move(x)}; });
  if (n == "mcp") return wrap(McpCmd::from_parsed(*c->matches), [](McpCmd x) { return Mcp{std::move(x)}; });
  if (n == "acp") return wrap(AcpCmd::from_parsed(*c->matches), [](AcpCmd x) { return Acp{std::move(x)}; });
  if (n == "secrets")
    return wrap(secrets::commands::SecretsCmd::from_arg_matches_mut(*c->matches),
                [](secrets::commands::SecretsCmd x) { return Secrets{std::move(x)}; });
  if (n == "agent") return wrap(AgentCmd::from_parsed(*c->matches), [](AgentCmd x) { return Agent{std::move(x)}; });
  if (n == "service")
    return wrap(ServiceCmd::from_parsed(*c->matches), [](ServiceCmd x) { return Service{std::move(x)}; });
  // topic is read before finish, so finish covers that read too. A failed parse, or an absent
  // topic, returns as it stands: a Skills with no topic.
  if (n == "skills") {
    auto topic = r.optional_text("topic");
    auto parsed = r.finish(Command{Skills{}});
    if (!parsed.ok() || !topic) return parsed;
    // When topic_from_name finds no Topic for the text, the result is a wrong_value_type
    // ParseError naming the topic argument. Otherwise Skills carries the Topic it found.
    auto t = skills::topic_from_name(*topic);
    if (!t) return cli::ParseError{cli::ParseError::Kind::wrong_value_type,
                                   "the argument 'topic' holds a value of another type"};
    return Command{Skills{t}};
  }
  // Any name without a branch above falls through to the invalid-sub-command error, including one
  // registered in add_commands but never handled here.
  return cli::invalid_subcommand(n);
}

// Commands are added first. Then group() makes the bare program require a command and show its
// help. Only this node gets a version, and a non-empty version is what adds -V, --version to
// render_help's options.
cli::Node Cli::grammar() {
  cli::Node program{std::string(program_name)};
  program = Command::add_commands(std::move(program));
  program.group();
  program.version = program_version;
  program.about = "Headless radi node for Zolt";
  return program;
}

}  // namespace deza_vezi
