// Command lines the grammar refuses, and what help, version and bare groups print.
#include <gtest/gtest.h>

#include "support.hpp"

namespace deza_vezi {
namespace {

using cli_test::joined;
using cli_test::parse_exit;

// A case with an empty `usage` skips the usage comparison in check(), so each table needs to pin a
// level's usage line only once.
struct Refused {
  std::vector<std::string> words;
  std::string message;  // the parser's message, between "error: " and the usage line
  std::string usage;    // the usage line of the level concerned
};

// Splits a usage error into its message and usage line, checking the frame around them.
std::pair<std::string, std::string> split_usage_error(const std::string& text) {
  // A refused line must read "error: ", the message, "\n\nUsage: ", the usage line, and this fixed
  // tail, with nothing after the tail.
  const std::string head = "error: ";
  const std::string mid = "\n\nUsage: ";
  const std::string tail = "\n\nFor more information, try '--help'.\n";
  // Only the first "\n\nUsage: " splits the text, so a message that holds its own blank line, such
  // as a "tip:" line, stays whole on the message side.
  auto m = text.find(mid);
  // On any frame mismatch the whole text, tagged "(malformed) ", becomes the message, so the
  // message comparison fails and prints the raw output.
  if (!text.starts_with(head) || m == std::string::npos || !text.ends_with(tail)) return {"(malformed) " + text, ""};
  // Worked example: for "error: bad\n\nUsage: p" followed by the 38-character tail, the head is 7
  // long and m is 10, which gives message "bad". The usage starts at 10 + 9 = 19 and is 58 - 38 -
  // 10 - 9 = 1 character long, which gives "p".
  return {text.substr(head.size(), m - head.size()), text.substr(m + mid.size(), text.size() - tail.size() - m - mid.size())};
}

// Every case must end with status 2 and write to stderr.
void check(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    auto exit = parse_exit(c.words);
    // When the line parsed into a command, parse_exit has already recorded the failure, so the
    // case is skipped.
    if (!exit) continue;
    EXPECT_EQ(exit->status, 2) << joined(c.words);
    EXPECT_EQ(exit->stream, cli::Exit::Stream::err) << joined(c.words);
    auto [message, usage] = split_usage_error(exit->text);
    EXPECT_EQ(message, c.message) << joined(c.words);
    if (!c.usage.empty()) {
      EXPECT_EQ(usage, c.usage) << joined(c.words);
    }
  }
}

TEST(UsageErrors, TopLevel) {
  // A space-separated value that starts with '-' is taken as an option, so `-n -1` reports a
  // missing value, while `--lines=-0` hands "-0" to the number parser, which refuses it. Counts
  // cover the full unsigned 64-bit range, so 18446744073709551616 is one past the largest
  // accepted. Repeated options are refused, as is a flag given a value. After `--`, "version"
  // becomes a stray positional, and invalid UTF-8 in any argument is reported against the
  // top-level usage.
  check({
      {{"nosuch"}, "unrecognized subcommand 'nosuch'", "deza-vezi <COMMAND>"},
      {{"--nosuch"}, "unexpected argument '--nosuch' found", "deza-vezi <COMMAND>"},
      {{"pair", "--version"}, "unexpected argument '--version' found", "deza-vezi pair [OPTIONS]"},
      {{"pair", "-V"}, "unexpected argument '-V' found", "deza-vezi pair [OPTIONS]"},
      {{"acp", "-V"}, "unexpected argument '-V' found", "deza-vezi acp <COMMAND>"},
      {{"pair", "--token", "abc"}, "unexpected argument 'abc' found", ""},
      {{"pair", "--api-url"}, "a value is required for '--api-url <API_URL>' but none was supplied", ""},
      {{"pair", "--name", "--force"}, "a value is required for '--name <NAME>' but none was supplied", ""},
      {{"pair", "--token-store", "file", "--token-store=keychain"},
       "the argument '--token-store <keychain|file>' cannot be used multiple times", ""},
      {{"status", "--json", "--json"}, "the argument '--json' cannot be used multiple times", "deza-vezi status [OPTIONS]"},
      {{"status", "--json=yes"}, "unexpected value 'yes' for '--json' found; no more were expected", ""},
      {{"run", "--daemon="}, "unexpected value '' for '--daemon' found; no more were expected", ""},
      {{"logs", "-f=1"}, "unexpected value '1' for '--follow' found; no more were expected", ""},
      {{"logs", "-n", "-1"}, "a value is required for '--lines <LINES>' but none was supplied", "deza-vezi logs [OPTIONS]"},
      {{"logs", "-n"}, "a value is required for '--lines <LINES>' but none was supplied", ""},
      {{"logs", "-n", "five"},
       "invalid value 'five' for '--lines <LINES>': expected a whole number from 0 to 18446744073709551615", ""},
      {{"logs", "--lines=-0"},
       "invalid value '-0' for '--lines <LINES>': expected a whole number from 0 to 18446744073709551615", ""},
      {{"logs", "--lines=18446744073709551616"},
       "invalid value '18446744073709551616' for '--lines <LINES>': expected a whole number from 0 to "
       "18446744073709551615",
       ""},
      {{"logs", "--lines="}, "invalid value '' for '--lines <LINES>': expected a whole number from 0 to 18446744073709551615",
       ""},
      {{"logs", "-n", "5", "-n", "6"}, "the argument '--lines <LINES>' cannot be used multiple times", ""},
      {{"logs", "-x"}, "unexpected argument '-x' found", ""},
      {{"logs", "extra"}, "unexpected argument 'extra' found", ""},
      {{"decide"}, "the following required arguments were not provided:\n  <FILE>", "deza-vezi decide [OPTIONS] <FILE>"},
      {{"decide", "a", "b"}, "unexpected argument 'b' found", ""},
      {{"chat", "a", "b"}, "unexpected argument 'b' found", "deza-vezi chat [OPTIONS] [PROMPT]"},
      {{"chat", "-x"}, "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'", ""},
      {{"skills", "ACP"},
       "invalid value 'ACP' for '[TOPIC]'\n  [possible values: overview, inference, acp, transcription, tools]",
       "deza-vezi skills [TOPIC]"},
      {{"skills", "secrets"},
       "invalid value 'secrets' for '[TOPIC]'\n  [possible values: overview, inference, acp, transcription, tools]", ""},
      {{"skills", "acp", "tools"}, "unexpected argument 'tools' found", ""},
      {{"version", "--json"}, "unexpected argument '--json' found", "deza-vezi version"},
      {{"--", "version"}, "unexpected argument 'version' found", ""},
      {{"chat", "\xff"}, "invalid UTF-8 was detected in one or more arguments", "deza-vezi <COMMAND>"},
      {{"chat", "\xc0\xaf"}, "invalid UTF-8 was detected in one or more arguments", ""},
      {{"chat", "\xed\xa0\x80"}, "invalid UTF-8 was detected in one or more arguments", ""},
      {{"help", "nope"}, "unrecognized subcommand 'nope'", "deza-vezi help [COMMAND]..."},
      {{"help", "logs", "more"}, "unrecognized subcommand 'more'", ""},
  });
}

TEST(UsageErrors, ToggleModelTranscribeGroups) {
  // `--speakers` is a signed 32-bit count: 2147483648 and -2147483649 each lie one past an end,
  // and `--speakers -3` again reads "-3" as an option and reports a missing value. `--threads 1.5`
  // fails because only whole numbers are accepted.
  check({
      {{"inference", "yes"}, "unrecognized subcommand 'yes'", "deza-vezi inference <COMMAND>"},
      {{"tools", "on", "now"}, "unexpected argument 'now' found", "deza-vezi tools on"},
      {{"model", "download"}, "the following required arguments were not provided:\n  <ID>",
       "deza-vezi model download <ID>"},
      {{"model", "rm", "a", "b"}, "unexpected argument 'b' found", ""},
      {{"transcribe", "submit"}, "the following required arguments were not provided:\n  <FILE>",
       "deza-vezi transcribe submit [OPTIONS] <FILE>"},
      {{"transcribe", "submit", "f", "--speakers", "2147483648"},
       "invalid value '2147483648' for '--speakers <SPEAKERS>': expected a whole number from -2147483648 to 2147483647",
       ""},
      {{"transcribe", "submit", "f", "--speakers=-2147483649"},
       "invalid value '-2147483649' for '--speakers <SPEAKERS>': expected a whole number from -2147483648 to "
       "2147483647",
       ""},
      {{"transcribe", "submit", "f", "--speakers", "three"},
       "invalid value 'three' for '--speakers <SPEAKERS>': expected a whole number from -2147483648 to 2147483647", ""},
      {{"transcribe", "submit", "f", "--speakers", "-3"},
       "a value is required for '--speakers <SPEAKERS>' but none was supplied", ""},
      {{"transcribe", "submit", "f", "g"}, "unexpected argument 'g' found", ""},
      {{"transcribe", "submit", "f", "--wait", "--wait"}, "the argument '--wait' cannot be used multiple times", ""},
      {{"transcribe", "status"}, "the following required arguments were not provided:\n  <JOB_ID>", ""},
      {{"transcribe", "jobs", "--json"}, "unexpected argument '--json' found", "deza-vezi transcribe jobs"},
      {{"transcribe", "bench"}, "the following required arguments were not provided:\n  <DIR>", ""},
      {{"transcribe", "bench", "d", "--threads", "1.5"},
       "invalid value '1.5' for '--threads <THREADS>': expected a whole number from -2147483648 to 2147483647", ""},
      {{"transcribe", "bench", "d", "--provider", "cpu", "--provider", "cuda"},
       "the argument '--provider <PROVIDER>' cannot be used multiple times", ""},
  });
}

TEST(UsageErrors, ConfigMcpAgentService) {
  // A missing-arguments message lists every absent one in order, one per indented line. A
  // positional such as "-5" is taken for an unknown option, and the tip suggests `--`. A conflict
  // message names first the option that came first, so `-i -t` and `-t -i` differ, and the cluster
  // `-it` counts as both.
  check({
      {{"config", "set", "model"}, "the following required arguments were not provided:\n  <VALUE>",
       "deza-vezi config set <KEY> <VALUE>"},
      {{"config", "set"}, "the following required arguments were not provided:\n  <KEY>\n  <VALUE>", ""},
      {{"config", "set", "ctx-size", "-5"},
       "unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'", ""},
      {{"config", "set", "a", "b", "c"}, "unexpected argument 'c' found", ""},
      {{"config", "unset", "a", "b"}, "unexpected argument 'b' found", ""},
      {{"mcp", "add", "--id", "x"},
       "the following required arguments were not provided:\n  --name <NAME>\n  --command <COMMAND>",
       "deza-vezi mcp add [OPTIONS] --id <ID> --name <NAME> --command <COMMAND>"},
      {{"mcp", "add"},
       "the following required arguments were not provided:\n  --id <ID>\n  --name <NAME>\n  --command <COMMAND>", ""},
      {{"mcp", "add", "--id", "a", "--id", "b", "--name", "n", "--command", "c"},
       "the argument '--id <ID>' cannot be used multiple times", ""},
      {{"mcp", "add", "--id", "a", "--name", "n", "--command", "c", "--env", "-X=1"},
       "a value is required for '--env <ENV>' but none was supplied", ""},
      {{"mcp", "add", "--id", "a", "--name", "n", "--command", "c", "--arg"},
       "a value is required for '--arg <ARGS>' but none was supplied", ""},
      {{"mcp", "rm", "a", "b"}, "unexpected argument 'b' found", ""},
      {{"mcp", "enable"}, "the following required arguments were not provided:\n  <ID>", ""},
      {{"agent", "create", "-i", "-t"}, "the argument '--inference' cannot be used with '--transcription'",
       "deza-vezi agent create [OPTIONS]"},
      {{"agent", "create", "-it"}, "the argument '--inference' cannot be used with '--transcription'", ""},
      {{"agent", "update", "-t", "-i"}, "the argument '--transcription' cannot be used with '--inference'", ""},
      {{"agent", "create", "--thinking", "low", "--thinking", "high"},
       "the argument '--thinking <THINKING>' cannot be used multiple times", ""},
      {{"agent", "rm"}, "the following required arguments were not provided:\n  <ID>", "deza-vezi agent rm <ID>"},
      {{"service", "status", "--system"}, "unexpected argument '--system' found", "deza-vezi service status"},
  });
}

TEST(UsageErrors, Acp) {
  // The tool-policy options conflict in either order, and each message leads with the option given
  // first; `--deny-tools` is accepted by `edit` but not by `install`. `--parallelism` is unsigned
  // 32-bit: "-1" after a space reads as an option, while "=-1" reaches the number parser. Choice
  // values are matched exactly, so "Global" is refused and the allowed spellings are listed.
  check({
      {{"acp", "install"}, "the following required arguments were not provided:\n  <CATALOG_ID>",
       "deza-vezi acp install [OPTIONS] <CATALOG_ID>"},
      {{"acp", "install", "c", "--id", "a", "--id", "b"}, "the argument '--id <ID>' cannot be used multiple times", ""},
      {{"acp", "add", "--id", "a", "--name", "b"}, "the following required arguments were not provided:\n  --command <COMMAND>",
       "deza-vezi acp add [OPTIONS] --id <ID> --name <NAME> --command <COMMAND>"},
      {{"acp", "install", "c", "--allow-tools", "--ask-tools"},
       "the argument '--allow-tools' cannot be used with '--ask-tools'", ""},
      {{"acp", "install", "c", "--ask-tools", "--allow-tools"},
       "the argument '--ask-tools' cannot be used with '--allow-tools'", ""},
      {{"acp", "add", "--id", "a", "--name", "b", "--command", "c", "--allow-tools", "--ask-tools"},
       "the argument '--allow-tools' cannot be used with '--ask-tools'", ""},
      {{"acp", "edit", "a", "--allow-tools", "--ask-tools"},
       "the argument '--allow-tools' cannot be used with '--ask-tools'", ""},
      {{"acp", "edit", "a", "--allow-tools", "--deny-tools"},
       "the argument '--allow-tools' cannot be used with '--deny-tools'", ""},
      {{"acp", "edit", "a", "--ask-tools", "--deny-tools"},
       "the argument '--ask-tools' cannot be used with '--deny-tools'", ""},
      {{"acp", "install", "c", "--deny-tools"}, "unexpected argument '--deny-tools' found", ""},
      {{"acp", "add", "--id", "a", "--name", "b", "--command", "c", "--env", "-x"},
       "a value is required for '--env <ENV>' but none was supplied", ""},
      {{"acp", "edit", "a", "--clear", "-x"}, "a value is required for '--clear <FIELD>' but none was supplied", ""},
      {{"acp", "install", "c", "--parallelism", "-1"},
       "a value is required for '--parallelism <PARALLELISM>' but none was supplied", ""},
      {{"acp", "install", "c", "--parallelism=-1"},
       "invalid value '-1' for '--parallelism <PARALLELISM>': expected a whole number from 0 to 4294967295", ""},
      {{"acp", "install", "c", "--parallelism", "4294967296"},
       "invalid value '4294967296' for '--parallelism <PARALLELISM>': expected a whole number from 0 to 4294967295",
       ""},
      {{"acp", "install", "c", "--parallelism", "many"},
       "invalid value 'many' for '--parallelism <PARALLELISM>': expected a whole number from 0 to 4294967295", ""},
      {{"acp", "chat", "a", "-p"}, "unexpected argument '-p' found\n\n  tip: to pass '-p' as a value, use '-- -p'", ""},
      {{"acp", "nope"}, "unrecognized subcommand 'nope'", "deza-vezi acp <COMMAND>"},
      {{"acp", "profile", "add", "p", "n", "gemini"},
       "invalid value 'gemini' for '<PROVIDER>'\n  [possible values: claude, codex, kimi]",
       "deza-vezi acp profile add <ID> <NAME> <PROVIDER> [REGION]"},
      {{"acp", "profile", "add", "p", "n", "kimi", "Global"},
       "invalid value 'Global' for '[REGION]'\n  [possible values: global, mainland-cn]", ""},
      {{"acp", "profile", "add", "p", "n"}, "the following required arguments were not provided:\n  <PROVIDER>", ""},
      {{"acp", "profile", "rename", "p"}, "the following required arguments were not provided:\n  <NAME>", ""},
  });
}

TEST(UsageErrors, Secrets) {
  // `--field` and `--stdin` each conflict with `--stdin-json`. An item named as a positional where
  // the grammar wants `--alias` or `--policy` is refused as an unexpected argument, and the
  // missing option is still reported.
  check({
      {{"secrets", "nope"}, "unrecognized subcommand 'nope'", "deza-vezi secrets <COMMAND>"},
      {{"secrets", "store", "a", "--field", "x", "--stdin-json"},
       "the argument '--field <FIELDS>' cannot be used with '--stdin-json'", ""},
      {{"secrets", "store", "a", "--stdin-json", "--stdin"},
       "the argument '--stdin-json' cannot be used with '--stdin'", ""},
      {{"secrets", "add", "gh", "--alias", "gh", "--locator", "l"}, "unexpected argument 'gh' found", ""},
      {{"secrets", "add", "--locator", "l"}, "the following required arguments were not provided:\n  --alias <ALIAS>",
       "deza-vezi secrets add [OPTIONS] --alias <ALIAS> --locator <LOCATOR>"},
      {{"secrets", "allow-http", "gh", "p.json"}, "unexpected argument 'p.json' found", ""},
      {{"secrets", "allow-browser", "gh"}, "the following required arguments were not provided:\n  --policy <POLICY>", ""},
      {{"secrets", "request", "r.json"}, "unexpected argument 'r.json' found", ""},
      {{"secrets", "fields", "V"}, "the following required arguments were not provided:\n  <ITEM>", ""},
  });
}

// A bare group (or the bare program) prints its help on stderr with status 2.
TEST(UsageErrors, BareGroupsShowTheirHelpOnStderr) {
  // The empty list stands for the bare program, and {"acp", "profile"} checks a group nested
  // inside another.
  const std::vector<std::vector<std::string>> groups = {
      {},          {"inference"}, {"tools"}, {"config"}, {"model"}, {"transcribe"},
      {"mcp"},     {"acp"},       {"secrets"}, {"agent"}, {"service"}, {"acp", "profile"},
  };
  // The bare group must give exactly the text its `--help` gives, only with status 2 and on
  // stderr.
  for (const auto& words : groups) {
    auto exit = parse_exit(words);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 2) << joined(words);
    EXPECT_EQ(exit->stream, cli::Exit::Stream::err) << joined(words);
    // Builds a copy of the same words with "--help" appended, leaving `words` unchanged for the
    // failure labels.
    auto help = parse_exit([&] {
      auto w = words;
      w.push_back("--help");
      return w;
    }());
    ASSERT_TRUE(help);
    EXPECT_EQ(exit->text, help->text) << joined(words);
  }
  // A group given something that is not a sub-command is an error, not help.
  auto exit = parse_exit({"acp", "--"});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 2);
  // The check covers only the head of the error and the start of the subcommand list, so adding
  // later subcommands does not break it.
  EXPECT_TRUE(exit->text.starts_with("error: 'deza-vezi acp' requires a subcommand but one was not provided\n  "
                                     "[subcommands: profile, catalog, install,"))
      << exit->text;
}

TEST(HelpAndVersion, PrintOnStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  // `-fh` shows that help inside a short-flag cluster still counts, and the help-word forms at any
  // depth must match the `--help` output's first line.
  const std::vector<Case> cases = {
      {{"--help"}, "Headless radi node for Zolt"},
      {{"-h"}, "Headless radi node for Zolt"},
      {{"help"}, "Headless radi node for Zolt"},
      {{"logs", "--help"}, "Show the tool + inference diagnostics log"},
      {{"logs", "-fh"}, "Show the tool + inference diagnostics log"},
      // Help wins over what follows it, but not over an error before it.
      {{"logs", "--help", "-n", "five"}, "Show the tool + inference diagnostics log"},
      {{"help", "pair"}, "Pair this node with Zolt (device-code flow); stores the token, then goes live by starting "
                         "`run` (pass `--no-run` to just store the token). Needs no config: it targets the built-in "
                         "Zolt instance under this machine's own name unless `--api-url` / `--name` (or an existing "
                         "config) say otherwise"},
      {{"config", "help", "set"}, "Set a scalar field (api-url | device-name | token-store | model | decision-model | "
                                  "transcribe-model | llama-server | llama-libs | ctx-size | flash-attn | kv-cache-type)"},
      {{"help", "config", "set"}, "Set a scalar field (api-url | device-name | token-store | model | decision-model | "
                                  "transcribe-model | llama-server | llama-libs | ctx-size | flash-attn | kv-cache-type)"},
      {{"acp", "profile", "help", "remove"}, "Remove an unused definition, retaining its provider files"},
      {{"acp", "help"}, "Manage local ACP agents (Claude Code, Codex, …) this node hosts"},
      {{"help", "help"}, "Print this message or the help of the given subcommand(s)"},
  };
  for (const auto& c : cases) {
    auto exit = parse_exit(c.words);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << joined(c.words);
    EXPECT_EQ(exit->stream, cli::Exit::Stream::out) << joined(c.words);
    // The first line is the text up to the first newline; if there is no newline, find returns
    // npos and the whole text is compared.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.first_line) << joined(c.words);
  }
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto exit = parse_exit(words);
    ASSERT_TRUE(exit);
    // The whole Exit is compared, so the version output must be exactly this one line with its
    // trailing newline.
    EXPECT_EQ(*exit, (cli::Exit{0, cli::Exit::Stream::out, "deza-vezi 0.30.1\n"})) << joined(words);
  }
  // An error before the help request is reported first.
  auto exit = parse_exit({"logs", "-n", "five", "--help"});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 2);
}

}  // namespace
}  // namespace deza_vezi
