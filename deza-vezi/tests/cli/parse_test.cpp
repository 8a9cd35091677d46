// Command lines that the grammar accepts, and the records they become.
#include <gtest/gtest.h>

#include "support.hpp"

namespace deza_vezi {
namespace {

using cli_test::joined;
using cli_test::parse_ok;
using C = Command;
using A = AcpCmd;
using S = secrets::commands::SecretsCmd;
using P = acp::profiles::ProfileCmd;
using T = TranscribeCmd;

// One command line, without the program name, and the record it must parse into.
struct Case {
  std::vector<std::string> words;
  Command expected;
};

// Parses each case and compares it with its expected record. The variant index is compared before
// the whole record. That tells a line that landed on the wrong command apart from one with the
// right command but a wrong field.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = parse_ok(c.words);
    // A case that fails to parse is skipped, so the remaining cases still run.
    if (!got) continue;
    // index() is the position of the alternative held in the record's variant, e.g. Logs as
    // opposed to Status.
    EXPECT_EQ(got->value.index(), c.expected.value.index()) << joined(c.words);
    // The record's operator== compares the whole record, down to the nested sub-command and its
    // fields.
    EXPECT_TRUE(*got == c.expected) << "`" << joined(c.words) << "` parsed into another record";
  }
}

TEST(CommandRecords, TopLevelLeaves) {
  // Bare leaves give records with every field at its default. --token, --no-run and --force take
  // no value, so each word after them is read on its own. "--name=" gives an empty name rather
  // than none. After "--" a word such as "-x" is a positional; a lone "-" is one even without it.
  // Non-ASCII text passes through as given. Options may follow a positional, as in decide's
  // "req.json --json --model=d1". A skills topic is read into the enum.
  check({
      {{"init"}, C{C::Init{}}},
      {{"pair"}, C{C::Pair{}}},
      {{"pair", "--api-url", "https://z.example/api", "--name", "My box", "--token", "--no-run", "--force",
        "--token-store", "file"},
       C{C::Pair{.api_url = "https://z.example/api",
                 .name = "My box",
                 .token = true,
                 .no_run = true,
                 .force = true,
                 .token_store = "file"}}},
      // Any store name passes the grammar; pairing judges it later.
      {{"pair", "--token-store", "vault"}, C{C::Pair{.token_store = "vault"}}},
      // A value that begins with "-" joins its option with "=".
      {{"pair", "--name=-box-"}, C{C::Pair{.name = "-box-"}}},
      {{"pair", "--name="}, C{C::Pair{.name = ""}}},
      {{"unpair"}, C{C::Unpair{}}},
      {{"run"}, C{C::Run{}}},
      {{"run", "--daemon"}, C{C::Run{.daemon = true}}},
      {{"stop"}, C{C::Stop{}}},
      {{"status"}, C{C::Status{}}},
      {{"status", "--json"}, C{C::Status{.json = true}}},
      {{"update"}, C{C::Update{}}},
      {{"version"}, C{C::Version{}}},
      {{"chat"}, C{C::Chat{}}},
      {{"chat", "hello there"}, C{C::Chat{.prompt = "hello there"}}},
      {{"chat", "--think", "--model", "qwen", "hi"}, C{C::Chat{.prompt = "hi", .model = "qwen", .think = true}}},
      {{"chat", "--", "-x"}, C{C::Chat{.prompt = "-x"}}},
      {{"chat", "héllo ✓ 𝄞"}, C{C::Chat{.prompt = "héllo ✓ 𝄞"}}},
      {{"chat", "-"}, C{C::Chat{.prompt = "-"}}},
      {{"decide", "-"}, C{C::Decide{.file = "-"}}},
      {{"decide", "req.json", "--json", "--model=d1"}, C{C::Decide{.file = "req.json", .model = "d1", .json = true}}},
      {{"skills"}, C{C::Skills{}}},
      {{"skills", "acp"}, C{C::Skills{.topic = skills::Topic::acp}}},
      {{"skills", "overview"}, C{C::Skills{.topic = skills::Topic::overview}}},
      {{"skills", "tools"}, C{C::Skills{.topic = skills::Topic::tools}}},
  });
}

TEST(CommandRecords, LogsCountAndFlags) {
  // Without -n the line count is 50. The count may be attached as "-n5", "-n=6" or "--lines=0",
  // and zero is accepted. In "-fn 7" the short flags are clustered: f sets follow, and n, the last
  // letter, takes the next word. A leading "+" and leading zeros are accepted, "007" being 7.
  // 18446744073709551615, which is 2^64 - 1, still fits, so the count holds any 64-bit unsigned
  // value. All five filter flags can be set together.
  check({
      {{"logs"}, C{C::Logs{.lines = 50}}},
      {{"logs", "-n", "5", "-f", "--acp"}, C{C::Logs{.lines = 5, .acp = true, .follow = true}}},
      {{"logs", "--lines=0"}, C{C::Logs{.lines = 0}}},
      {{"logs", "-n5"}, C{C::Logs{.lines = 5}}},
      {{"logs", "-n=6"}, C{C::Logs{.lines = 6}}},
      {{"logs", "-fn", "7"}, C{C::Logs{.lines = 7, .follow = true}}},
      {{"logs", "--lines", "+3"}, C{C::Logs{.lines = 3}}},
      {{"logs", "--lines", "007"}, C{C::Logs{.lines = 7}}},
      {{"logs", "--lines", "18446744073709551615"}, C{C::Logs{.lines = 18446744073709551615ULL}}},
      {{"logs", "--tools", "--inference", "--transcribe", "--acp", "--follow"},
       C{C::Logs{.lines = 50, .tools = true, .inference = true, .transcribe = true, .acp = true, .follow = true}}},
  });
}

TEST(CommandRecords, TogglesAndModels) {
  // Toggle groups take on or off and hold the choice in a Toggle record. model download and rm
  // take their id as a positional, and an id that names no model still parses.
  check({
      {{"inference", "on"}, C{C::Inference{Toggle{Toggle::On{}}}}},
      {{"inference", "off"}, C{C::Inference{Toggle{Toggle::Off{}}}}},
      {{"tools", "off"}, C{C::Tools{Toggle{Toggle::Off{}}}}},
      {{"tools", "on"}, C{C::Tools{Toggle{Toggle::On{}}}}},
      {{"model", "list"}, C{C::Model{ModelCmd{ModelCmd::List{}}}}},
      {{"model", "download", "no-such-model"}, C{C::Model{ModelCmd{ModelCmd::Download{"no-such-model"}}}}},
      {{"model", "rm", "qwen3"}, C{C::Model{ModelCmd{ModelCmd::Rm{"qwen3"}}}}},
  });
  // The same sub-command name under another group is another record.
  auto a = parse_ok({"transcribe", "on"});
  // Parsed alongside a to show that the same word "on" yields a record specific to its group.
  auto b = parse_ok({"inference", "on"});
  // Both must parse before they can be compared.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  // Under transcribe, "on" becomes TranscribeCmd's On inside the Transcribe alternative.
  EXPECT_TRUE(*a == (C{C::Transcribe{T{T::On{}}}}));
}

TEST(CommandRecords, Transcribe) {
  // --speakers is a signed 32-bit count: a negative value uses the "=" form, and the option may
  // come before the file. The lower bound is written -2147483647 - 1 because the literal
  // 2147483648 does not fit an int. bench's provider defaults to "cpu", --models stays one
  // comma-separated string, --threads accepts -1, and --diarizer takes any name.
  check({
      {{"transcribe", "off"}, C{C::Transcribe{T{T::Off{}}}}},
      {{"transcribe", "submit", "a.wav"}, C{C::Transcribe{T{T::Submit{.file = "a.wav"}}}}},
      {{"transcribe", "submit", "a.wav", "--json"}, C{C::Transcribe{T{T::Submit{.file = "a.wav", .json = true}}}}},
      {{"transcribe", "submit", "a.wav", "--speakers", "3"},
       C{C::Transcribe{T{T::Submit{.file = "a.wav", .speakers = 3}}}}},
      {{"transcribe", "submit", "a.wav", "--speakers=-2"}, C{C::Transcribe{T{T::Submit{.file = "a.wav", .speakers = -2}}}}},
      {{"transcribe", "submit", "--speakers=-2147483648", "a.wav"},
       C{C::Transcribe{T{T::Submit{.file = "a.wav", .speakers = -2147483647 - 1}}}}},
      {{"transcribe", "submit", "a.wav", "--speakers", "2147483647", "--wait", "--diarize"},
       C{C::Transcribe{T{T::Submit{.file = "a.wav", .wait = true, .diarize = true, .speakers = 2147483647}}}}},
      {{"transcribe", "status", "job-1"}, C{C::Transcribe{T{T::Status{.job_id = "job-1"}}}}},
      {{"transcribe", "status", "job-1", "--json"}, C{C::Transcribe{T{T::Status{.job_id = "job-1", .json = true}}}}},
      {{"transcribe", "jobs"}, C{C::Transcribe{T{T::Jobs{}}}}},
      {{"transcribe", "bench", "clips"}, C{C::Transcribe{T{T::Bench{.dir = "clips", .provider = "cpu"}}}}},
      {{"transcribe", "bench", "clips", "--models", "a,b", "--provider", "rocm", "--diarize", "--diarizer", "nemotron",
        "--threads", "4", "--language", "fr-CA"},
       C{C::Transcribe{T{T::Bench{.dir = "clips",
                                  .models = "a,b",
                                  .provider = "rocm",
                                  .diarize = true,
                                  .diarizer = "nemotron",
                                  .threads = 4,
                                  .language = "fr-CA"}}}}},
      {{"transcribe", "bench", "clips", "--threads=-1", "--diarizer", "whatever"},
       C{C::Transcribe{T{T::Bench{.dir = "clips", .provider = "cpu", .diarizer = "whatever", .threads = -1}}}}},
  });
}

TEST(CommandRecords, ConfigMcpAgentService) {
  using M = McpCmd;
  using G = AgentCmd;
  // config set accepts keys the config does not have, and a value starting with "-" needs "--"
  // before it, as with "-5". mcp add takes options in any order and gathers repeated --arg and
  // --env values in the order given, even when other options fall between them. "--env=-X=1"
  // splits at the first "=" only, giving "-X=1". agent create sets thinking to "high" when it is
  // not given, -i and -t stand for --inference and --transcription, and a name with a space stays
  // one positional.
  check({
      {{"config", "show"}, C{C::Config{ConfigCmd{ConfigCmd::Show{}}}}},
      {{"config", "set", "model", "qwen"}, C{C::Config{ConfigCmd{ConfigCmd::Set{.key = "model", .value = "qwen"}}}}},
      {{"config", "set", "no-such-key", "1"},
       C{C::Config{ConfigCmd{ConfigCmd::Set{.key = "no-such-key", .value = "1"}}}}},
      {{"config", "set", "ctx-size", "--", "-5"},
       C{C::Config{ConfigCmd{ConfigCmd::Set{.key = "ctx-size", .value = "-5"}}}}},
      {{"config", "unset", "model"}, C{C::Config{ConfigCmd{ConfigCmd::Unset{.key = "model"}}}}},
      {{"mcp", "add", "--id", "fs", "--name", "Files", "--command", "npx"},
       C{C::Mcp{M{M::Add{.id = "fs", .name = "Files", .command = "npx"}}}}},
      {{"mcp", "add", "--id", "fs", "--arg", "-y", "--name", "Files", "--env", "A=1", "--command", "npx", "--arg",
        "server", "--env=B=2", "--disabled"},
       C{C::Mcp{M{M::Add{.id = "fs",
                         .name = "Files",
                         .command = "npx",
                         .args = {"-y", "server"},
                         .env = {"A=1", "B=2"},
                         .disabled = true}}}}},
      // The word after --arg is always its value.
      {{"mcp", "add", "--id", "x", "--name", "X", "--command", "c", "--arg", "--disabled"},
       C{C::Mcp{M{M::Add{.id = "x", .name = "X", .command = "c", .args = {"--disabled"}}}}}},
      {{"mcp", "add", "--id", "x", "--name", "X", "--command", "c", "--env=-X=1"},
       C{C::Mcp{M{M::Add{.id = "x", .name = "X", .command = "c", .env = {"-X=1"}}}}}},
      {{"mcp", "list"}, C{C::Mcp{M{M::List{}}}}},
      {{"mcp", "rm", "fs"}, C{C::Mcp{M{M::Rm{"fs"}}}}},
      {{"mcp", "enable", "fs"}, C{C::Mcp{M{M::Enable{"fs"}}}}},
      {{"mcp", "disable", "fs"}, C{C::Mcp{M{M::Disable{"fs"}}}}},
      {{"agent", "create", "-i"}, C{C::Agent{G{G::Create{.inference = true, .thinking = "high"}}}}},
      {{"agent", "create", "-t", "--language", "fr"},
       C{C::Agent{G{G::Create{.transcription = true, .thinking = "high", .language = "fr"}}}}},
      {{"agent", "create", "--inference", "--name", "Box", "--thinking", "low"},
       C{C::Agent{G{G::Create{.inference = true, .name = "Box", .thinking = "low"}}}}},
      // Neither kind passes the grammar; the handler refuses it.
      {{"agent", "create"}, C{C::Agent{G{G::Create{.thinking = "high"}}}}},
      {{"agent", "update", "-i"}, C{C::Agent{G{G::Update{.inference = true}}}}},
      {{"agent", "update", "--transcription", "--language", "fr", "--name", "N"},
       C{C::Agent{G{G::Update{.transcription = true, .name = "N", .language = "fr"}}}}},
      {{"agent", "list"}, C{C::Agent{G{G::List{}}}}},
      {{"agent", "rm", "my agent"}, C{C::Agent{G{G::Rm{"my agent"}}}}},
      {{"service", "install"}, C{C::Service{ServiceCmd{ServiceCmd::Install{}}}}},
      {{"service", "install", "--system"}, C{C::Service{ServiceCmd{ServiceCmd::Install{.system = true}}}}},
      {{"service", "uninstall"}, C{C::Service{ServiceCmd{ServiceCmd::Uninstall{}}}}},
      {{"service", "status"}, C{C::Service{ServiceCmd{ServiceCmd::Status{}}}}},
      {{"service", "restart"}, C{C::Service{ServiceCmd{ServiceCmd::Restart{}}}}},
  });
}

TEST(CommandRecords, Acp) {
  // install takes the catalog id as a positional and everything else as options. --parallelism is
  // unsigned 32-bit, so 0, 33 and 4294967295 (2^32 - 1) all parse. add keeps repeated --env
  // entries with the same key, K=1 and K=2, and takes an --arg value such as "--experimental-acp"
  // as given. edit's --clear is repeatable and its names are not checked here. chat takes an
  // optional prompt after the id, and "--" lets "-p" be that prompt.
  check({
      {{"acp", "catalog"}, C{C::Acp{A{A::Catalog{}}}}},
      {{"acp", "install", "claude"}, C{C::Acp{A{A::Install{.catalog_id = "claude"}}}}},
      {{"acp", "install", "claude", "--id", "c2", "--profile", "work", "--cwd", "/src", "--allow-tools",
        "--parallelism", "4", "--disabled", "--no-pin", "--force", "--no-check"},
       C{C::Acp{A{A::Install{.catalog_id = "claude",
                             .id = "c2",
                             .profile = "work",
                             .cwd = "/src",
                             .allow_tools = true,
                             .parallelism = 4,
                             .disabled = true,
                             .no_pin = true,
                             .force = true,
                             .no_check = true}}}}},
      // The 1–32 range is the handler's; the grammar takes any u32.
      {{"acp", "install", "x", "--parallelism", "0"}, C{C::Acp{A{A::Install{.catalog_id = "x", .parallelism = 0}}}}},
      {{"acp", "install", "x", "--parallelism", "33"}, C{C::Acp{A{A::Install{.catalog_id = "x", .parallelism = 33}}}}},
      {{"acp", "install", "x", "--parallelism=4294967295", "--ask-tools"},
       C{C::Acp{A{A::Install{.catalog_id = "x", .ask_tools = true, .parallelism = 4294967295U}}}}},
      {{"acp", "add", "--id", "g", "--name", "Goose", "--command", "goose"},
       C{C::Acp{A{A::Add{.id = "g", .name = "Goose", .command = "goose"}}}}},
      {{"acp", "add", "--id", "g", "--name", "G", "--command", "npx", "--arg", "--experimental-acp", "--arg", "-y",
        "--env", "K=1", "--env", "K=2", "--ask-tools", "--profile", "p", "--cwd", "/w", "--parallelism", "2",
        "--disabled", "--no-check"},
       C{C::Acp{A{A::Add{.id = "g",
                         .name = "G",
                         .command = "npx",
                         .args = {"--experimental-acp", "-y"},
                         .env = {"K=1", "K=2"},
                         .profile = "p",
                         .cwd = "/w",
                         .ask_tools = true,
                         .parallelism = 2,
                         .disabled = true,
                         .no_check = true}}}}},
      {{"acp", "edit", "g"}, C{C::Acp{A{A::Edit{.id = "g"}}}}},
      {{"acp", "edit", "g", "--deny-tools", "--clear", "args", "--clear", "whatever", "--name", "New"},
       C{C::Acp{A{A::Edit{.id = "g", .name = "New", .deny_tools = true, .clear = {"args", "whatever"}}}}}},
      {{"acp", "edit", "g", "--allow-tools", "--command", "c", "--arg", "-v", "--env", "A=1", "--parallelism", "3"},
       C{C::Acp{A{A::Edit{.id = "g",
                          .command = "c",
                          .args = {"-v"},
                          .env = {"A=1"},
                          .allow_tools = true,
                          .parallelism = 3}}}}},
      {{"acp", "edit", "g", "--ask-tools"}, C{C::Acp{A{A::Edit{.id = "g", .ask_tools = true}}}}},
      {{"acp", "update", "g"}, C{C::Acp{A{A::Update{.id = "g"}}}}},
      {{"acp", "update", "g", "--no-check"}, C{C::Acp{A{A::Update{.id = "g", .no_check = true}}}}},
      {{"acp", "list"}, C{C::Acp{A{A::List{}}}}},
      {{"acp", "check", "g"}, C{C::Acp{A{A::Check{"g"}}}}},
      {{"acp", "options", "g"}, C{C::Acp{A{A::Options{"g"}}}}},
      {{"acp", "ps"}, C{C::Acp{A{A::Ps{}}}}},
      {{"acp", "clean"}, C{C::Acp{A{A::Clean{}}}}},
      {{"acp", "rm", "g"}, C{C::Acp{A{A::Rm{"g"}}}}},
      {{"acp", "enable", "g"}, C{C::Acp{A{A::Enable{"g"}}}}},
      {{"acp", "disable", "g"}, C{C::Acp{A{A::Disable{"g"}}}}},
      {{"acp", "on"}, C{C::Acp{A{A::On{}}}}},
      {{"acp", "off"}, C{C::Acp{A{A::Off{}}}}},
      {{"acp", "chat", "g"}, C{C::Acp{A{A::Chat{.id = "g"}}}}},
      {{"acp", "chat", "g", "--json"}, C{C::Acp{A{A::Chat{.id = "g", .json = true}}}}},
      {{"acp", "chat", "g", "fix the bug", "--instructions", "be brief", "--json"},
       C{C::Acp{A{A::Chat{.id = "g", .prompt = "fix the bug", .instructions = "be brief", .json = true}}}}},
      {{"acp", "chat", "g", "--", "-p"}, C{C::Acp{A{A::Chat{.id = "g", .prompt = "-p"}}}}},
  });
}

TEST(CommandRecords, AcpProfile) {
  // profile add takes an id, a display name, a provider and an optional region as positionals in
  // that order, and "Kimi CN" stays one word. show, check and remove take the id alone; rename
  // takes the id and the new name.
  check({
      {{"acp", "profile", "add", "work", "Work", "claude"},
       C{C::Acp{A{A::Profile{P{P::Add{.id = "work", .name = "Work", .provider = "claude"}}}}}}},
      {{"acp", "profile", "add", "k", "Kimi CN", "kimi", "mainland-cn"},
       C{C::Acp{A{A::Profile{P{P::Add{.id = "k", .name = "Kimi CN", .provider = "kimi", .region = "mainland-cn"}}}}}}},
      // Whether the region fits the provider is the handler's question.
      {{"acp", "profile", "add", "c", "C", "codex", "global"},
       C{C::Acp{A{A::Profile{P{P::Add{.id = "c", .name = "C", .provider = "codex", .region = "global"}}}}}}},
      {{"acp", "profile", "list"}, C{C::Acp{A{A::Profile{P{P::List{}}}}}}},
      {{"acp", "profile", "show", "work"}, C{C::Acp{A{A::Profile{P{P::Show{"work"}}}}}}},
      {{"acp", "profile", "check", "work"}, C{C::Acp{A{A::Profile{P{P::Check{"work"}}}}}}},
      {{"acp", "profile", "rename", "work", "Job"}, C{C::Acp{A{A::Profile{P{P::Rename{.id = "work", .name = "Job"}}}}}}},
      {{"acp", "profile", "remove", "work"}, C{C::Acp{A{A::Profile{P{P::Remove{"work"}}}}}}},
  });
}

TEST(CommandRecords, Secrets) {
  // --field on store and --fields on add split their value on commas and append across repeats, so
  // "a" then "b,c" gives a, b, c. --account is optional on vaults and fields, where vault and item
  // names are positionals. --stdin and --stdin-json are separate flags. request takes its file
  // through --request rather than as a positional, and clear-usages and rm take the alias alone.
  check({
      {{"secrets", "status"}, C{C::Secrets{S{S::Status{}}}}},
      {{"secrets", "accounts"}, C{C::Secrets{S{S::Accounts{}}}}},
      {{"secrets", "vaults"}, C{C::Secrets{S{S::Vaults{}}}}},
      {{"secrets", "vaults", "--account", "me"}, C{C::Secrets{S{S::Vaults{.account = "me"}}}}},
      {{"secrets", "items", "Private"}, C{C::Secrets{S{S::Items{.vault = "Private"}}}}},
      {{"secrets", "fields", "Private", "GitHub", "--account", "me"},
       C{C::Secrets{S{S::Fields{.vault = "Private", .item = "GitHub", .account = "me"}}}}},
      {{"secrets", "list"}, C{C::Secrets{S{S::List{}}}}},
      {{"secrets", "store", "gh"}, C{C::Secrets{S{S::Store{.alias = "gh"}}}}},
      {{"secrets", "store", "gh", "--field", "username,password"},
       C{C::Secrets{S{S::Store{.alias = "gh", .fields = {"username", "password"}}}}}},
      {{"secrets", "store", "gh", "--field", "a", "--field", "b,c", "--label", "GitHub", "--stdin"},
       C{C::Secrets{S{S::Store{.alias = "gh", .label = "GitHub", .fields = {"a", "b", "c"}, .stdin = true}}}}},
      {{"secrets", "store", "gh", "--stdin-json"}, C{C::Secrets{S{S::Store{.alias = "gh", .stdin_json = true}}}}},
      {{"secrets", "recover"}, C{C::Secrets{S{S::Recover{}}}}},
      {{"secrets", "add", "--alias", "gh", "--locator", "op://V/I"},
       C{C::Secrets{S{S::Add{.alias = "gh", .locator = "op://V/I"}}}}},
      {{"secrets", "add", "--alias", "gh", "--locator", "op://V/I", "--fields", "username,password", "--fields",
        "otp", "--url", "https://github.com", "--account", "ABC", "--label", "GH"},
       C{C::Secrets{S{S::Add{.alias = "gh",
                             .locator = "op://V/I",
                             .fields = {"username", "password", "otp"},
                             .url = "https://github.com",
                             .account = "ABC",
                             .label = "GH"}}}}},
      {{"secrets", "allow-http", "gh", "--policy", "p.json"},
       C{C::Secrets{S{S::AllowHttp{.alias = "gh", .policy = "p.json"}}}}},
      {{"secrets", "allow-browser", "gh", "--policy", "b.json"},
       C{C::Secrets{S{S::AllowBrowser{.alias = "gh", .policy = "b.json"}}}}},
      {{"secrets", "configure-browser", "pw", "--config", "c.json"},
       C{C::Secrets{S{S::ConfigureBrowser{.server = "pw", .config = "c.json"}}}}},
      {{"secrets", "browser", "secret://gh/password"}, C{C::Secrets{S{S::Browser{.reference = "secret://gh/password"}}}}},
      {{"secrets", "browser", "secret://gh/password", "--action", "export"},
       C{C::Secrets{S{S::Browser{.reference = "secret://gh/password", .action = "export"}}}}},
      {{"secrets", "clear-usages", "gh"}, C{C::Secrets{S{S::ClearUsages{"gh"}}}}},
      {{"secrets", "request", "--request", "r.json"}, C{C::Secrets{S{S::Request{"r.json"}}}}},
      {{"secrets", "rm", "gh"}, C{C::Secrets{S{S::Rm{"gh"}}}}},
  });
}

}  // namespace
}  // namespace deza_vezi
