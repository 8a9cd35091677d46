// Help pages: golden texts for a few nodes, and properties that hold for every node.
#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"

namespace deza_vezi {
namespace {

using cli_test::joined;
using cli_test::parse_exit;

// Asks the parser for PATH plus "--help" and returns the printed page, e.g. {"model"} becomes
// "model --help". A help page must end the parse as an exit with status 0 on standard output. A
// page sent to stderr, or one with a failing status, is reported here with the full command line
// rather than in each caller.
std::string help_of(const std::vector<std::string>& words) {
  // Copied because the caller's path is const and the grammar walk reuses it after this call.
  auto w = words;
  w.push_back("--help");
  auto exit = parse_exit(w);
  // When the parse did not end in an exit there is no page; the empty string then fails whatever
  // golden text or row search the caller runs.
  if (!exit) return {};
  EXPECT_EQ(exit->status, 0) << joined(w);
  EXPECT_EQ(exit->stream, cli::Exit::Stream::out) << joined(w);
  return exit->text;
}

// The top-level page pins the program's about line and every command row with its about text, in
// declaration order and each kept on one line. It also pins the two global options; only the root
// page has a -V row.
TEST(HelpText, Program) {
  const std::string expected =
      "Headless radi node for Zolt\n"
      "\n"
      "Usage: deza-vezi <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  init        Write a starter config.toml in the OS config dir. Optional — `pair` writes one itself; use this "
      "only to edit the settings before pairing\n"
      "  pair        Pair this node with Zolt (device-code flow); stores the token, then goes live by starting `run` "
      "(pass `--no-run` to just store the token). Needs no config: it targets the built-in Zolt instance under this "
      "machine's own name unless `--api-url` / `--name` (or an existing config) say otherwise\n"
      "  unpair      Forget this profile's pairing: remove its token from the OS keychain and the stamp beside the "
      "config, and say so. The key stays valid in Zolt until revoked (Settings → API keys), and a node already "
      "running keeps serving until it restarts. Other profiles are untouched; `pair` again to re-pair\n"
      "  run         Connect to Zolt and serve tools + inference until Ctrl-C\n"
      "  stop        Stop the node serving this profile — the one `run --daemon` started, or a foreground `run` in "
      "another terminal — and wait for it to leave. A node the OS service runs is refused, since the service would "
      "restart it\n"
      "  status      Show config + readiness and the live state of a running node\n"
      "  update      Check whether a newer deza-vezi release is available\n"
      "  version     Print the running deza-vezi version\n"
      "  logs        Show the tool + inference diagnostics log\n"
      "  inference   Globally enable/disable serving inference\n"
      "  tools       Globally enable/disable serving tools\n"
      "  config      View or edit the config\n"
      "  model       Manage radi models\n"
      "  chat        Talk to the chat model from this terminal — the path Zolt's inference takes, with this node's "
      "tuning. Loads its own copy of the model, so it works with or without a running node\n"
      "  decide      Answer one decision from this terminal with the decision model — the path Zolt's decisions "
      "take, minus the WebSocket. Loads its own copy of the model, so it works with or without a running node\n"
      "  transcribe  Local transcription: run the daemon, submit files, query jobs (feature `stt`)\n"
      "  mcp         Manage local MCP servers\n"
      "  acp         Manage local ACP agents (Claude Code, Codex, …) this node hosts\n"
      "  secrets     Manage curated secrets + see the 1Password connection\n"
      "  agent       Manage this device's \"My Agents\" — inference (LLM) and transcription (Parakeet)\n"
      "  service     Run as a background OS service (launchd / systemd) — start at login, restart on crash\n"
      "  skills      Print how this node works, as markdown: what it serves, and how each family is configured. "
      "Written for an agent that has to drive this CLI without reading every `--help` first. Pass a topic for just "
      "one family\n"
      "  help        Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  // An empty path makes the command line "--help" alone.
  EXPECT_EQ(help_of({}), expected);
}

// A group's page has the same shape as the root's but no -V row, and the generated help row comes
// last among the commands.
TEST(HelpText, ModelGroup) {
  EXPECT_EQ(help_of({"model"}),
            "Manage radi models\n"
            "\n"
            "Usage: deza-vezi model <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  list      List the model catalog (✓ = already downloaded)\n"
            "  download  Download + checksum-verify a model by id\n"
            "  rm        Delete a downloaded model by id (frees the cache)\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_EQ(help_of({"inference"}),
            "Globally enable/disable serving inference\n"
            "\n"
            "Usage: deza-vezi inference <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  on    Turn it on\n"
            "  off   Turn it off\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
}

// Leaf pages align the options column to the widest option. They show a default in brackets after
// the help text, and a flag that takes no value carries no placeholder.
TEST(HelpText, LeavesWithOptionsDefaultsAndPossibleValues) {
  EXPECT_EQ(help_of({"logs"}),
            "Show the tool + inference diagnostics log\n"
            "\n"
            "Usage: deza-vezi logs [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -n, --lines <LINES>  How many recent lines to show [default: 50]\n"
            "      --tools          Only tool calls\n"
            "      --inference      Only inference events\n"
            "      --transcribe     Only transcription jobs\n"
            "      --acp            Only ACP agent turns\n"
            "  -f, --follow         Follow new lines until Ctrl-C\n"
            "  -h, --help           Print help\n");
  // Only the part from "Usage:" on is pinned, so the about line above it is not. The enum argument
  // lists each possible value with its own help, indented under the argument's help.
  EXPECT_EQ(help_of({"skills"}).substr(help_of({"skills"}).find("Usage:")),
            "Usage: deza-vezi skills [TOPIC]\n"
            "\n"
            "Arguments:\n"
            "  [TOPIC]  One family instead of the whole manual\n"
            "           Possible values:\n"
            "           - overview:      What this node is, the config dir, the command index\n"
            "           - inference:     Serving a local LLM\n"
            "           - acp:           Hosting coding agents (Claude Code, Codex, …)\n"
            "           - transcription: Offline speech-to-text\n"
            "           - tools:         Local MCP servers and the secrets they use\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  // Required options appear in the usage line after [OPTIONS], and an option with no help text
  // gets a bare row. The repeatable --arg shows the placeholder ARGS rather than its flag's name.
  EXPECT_EQ(help_of({"mcp", "add"}),
            "Add an MCP server\n"
            "\n"
            "Usage: deza-vezi mcp add [OPTIONS] --id <ID> --name <NAME> --command <COMMAND>\n"
            "\n"
            "Options:\n"
            "      --id <ID>\n"
            "      --name <NAME>\n"
            "      --command <COMMAND>\n"
            "      --arg <ARGS>         A command argument (repeat for several). Values starting with `-` (e.g. `-y`) "
            "are allowed\n"
            "      --env <ENV>          An environment variable as K=V (repeat for several)\n"
            "      --disabled           Add it disabled (default is enabled)\n"
            "  -h, --help               Print help\n");
}

// Walks the grammar: for every node, `help PATH` prints what `PATH --help`
// prints, and a group's help lists its sub-commands' about texts in order.
TEST(HelpText, EveryNodeAnswersBothHelpForms) {
  // The grammar as a tree of nodes, each with its sub-commands and arguments; the walk checks the
  // printed pages against it.
  const cli::Node grammar = Cli::grammar();
  // Counts every visited node, so a command added to the grammar without raising the total at the
  // end fails the test.
  int nodes = 0;
  // A std::function rather than a plain lambda so the body can call itself. The path is taken by
  // value, so each branch extends its own copy.
  std::function<void(const cli::Node&, std::vector<std::string>)> walk = [&](const cli::Node& node,
                                                                            std::vector<std::string> path) {
    ++nodes;
    // The "PATH --help" form, whose status and stream help_of already checks.
    const std::string help = help_of(path);
    auto via = path;
    // The "help PATH" form puts the word first, e.g. {"mcp", "add"} becomes {"help", "mcp",
    // "add"}.
    via.insert(via.begin(), "help");
    auto exit = parse_exit(via);
    // Inside the lambda this assertion returns from the lambda only. It skips this node's rows and
    // sub-nodes while the walk of its siblings goes on.
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->text, help) << joined(via);
    // Search start in the page; moving it forward after each match makes the rows have to appear
    // in the grammar's order.
    std::size_t at = 0;
    for (const auto& sub : node.commands) {
      // The row is the name alone when the sub-command has no about text.
      std::string row = "\n  " + sub.name + (sub.about.empty() ? "\n" : " ");
      // The leading newline and two-space indent keep the name from matching inside another row's
      // text. The trailing space or newline keeps "rm" from matching a longer name that starts
      // with it.
      auto found = help.find(row, at);
      EXPECT_NE(found, std::string::npos) << joined(path) << " lists " << sub.name;
      if (found == std::string::npos) continue;
      // End of the matched row; found + 1 skips the newline the row begins with.
      auto eol = help.find('\n', found + 1);
      // The row must end with the sub-command's about text. With an empty about, every string ends
      // with "", so only the name is checked.
      EXPECT_TRUE(help.substr(found, eol - found).ends_with(std::string(sub.about))) << sub.name;
      // The next search starts on the last character before this row's newline, so it can still
      // match the "\n  " that begins the following row.
      at = eol - 1;
      auto next = path;
      next.push_back(sub.name);
      // Recurses with the sub-command's name appended, so each nested page is reached by the same
      // words a user would type.
      walk(sub, next);
    }
    // Each argument with help text must show it somewhere on the page; its position is not
    // checked.
    for (const auto& arg : node.args)
      if (!arg.help.empty()) {
        EXPECT_NE(help.find(arg.help), std::string::npos) << joined(path) << " " << arg.id;
      }
  };
  // Starts at the root with an empty path, which compares "--help" with a bare "help".
  walk(grammar, {});
  // The program, 22 commands, and the sub-commands of the groups.
  EXPECT_EQ(nodes, 1 + 22 + 2 + 2 + 3 + 3 + 6 + 5 + (17 + 6) + 16 + 4 + 4);
}

}  // namespace
}  // namespace deza_vezi
