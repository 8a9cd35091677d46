// The settings record: defaults, every key read, refused values with their
// quoted reports, element tables, the auth profile checks, and the derived
// settings (server options, token store, speech, engine environment).
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "config/file.hpp"
#include "config/paths.hpp"
#include "log.hpp"
#include "testkit/testkit.hpp"

namespace config_config_test {

namespace config = deza_vezi::config;
using config::Config;

namespace {

// Loads `text` as config.toml of a fresh directory; returns the result and the file's path.
std::pair<reda_vovu_zira::Result<Config>, std::string> load_text(const testkit::TempDir& dir, const std::string& text) {
  // Every call writes the same name, config.toml, inside the given directory, so cases that share
  // one TempDir overwrite the file before it is loaded.
  auto path = dir / "config.toml";
  testkit::write_file(path, text);
  // The path goes back as a string because load reports begin with "parse <path>: " or "read
  // <path>: ", and the tests build their expected messages from it.
  return {config::load_from(path), path.string()};
}

}  // namespace

// Empty text, a lone comment, and only keys and tables the record does not know all load to the
// defaults, so unknown top-level keys are skipped. Unknown fields inside a profile table are
// refused instead, as a later test shows.
TEST(Config, AbsentEmptyAndUnknownOnlyFilesGiveEveryDefault) {
  testkit::TempDir dir;
  for (const char* text : {"", "# nothing but a comment\n", "future_key = 1\n[future_table]\nx = [1, 2]\n"}) {
    auto [c, path] = load_text(dir, text);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->api_url, config::default_api_url());
    EXPECT_EQ(c->device_name, config::default_device_name());
    EXPECT_TRUE(c->inference_enabled && c->tools_enabled && c->transcribe_enabled && c->acp_enabled);
    // These optional settings have no default and stay unset until the file names them.
    EXPECT_FALSE(c->model || c->ctx_size || c->token_store || c->acp_session_idle_minutes);
    EXPECT_TRUE(c->mcp_servers.empty() && c->secrets.empty() && c->acp_agents.empty() && c->acp_profiles.empty());
    // With nothing set, server_opts fills in its own fallbacks: "auto" for flash_attn, "f16" for
    // kv_cache_type, and a context size of 16384.
    EXPECT_EQ(c->server_opts(), (config::ServerOpts{"auto", "f16", 16384}));
  }
  // A path that does not exist is not an error; the result is the same default record.
  auto missing = config::load_from(dir / "no-such-file.toml");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->inference_enabled);
}

// Each key is given a value that differs from its default, so a key that was not read would show
// up as a default and fail its check.
TEST(Config, EveryKeyIsRead) {
  testkit::TempDir dir;
  auto [c, path] = load_text(dir, R"(api_url = "https://zolt.test/api"
device_name = "  spaced  "
inference_enabled = false
tools_enabled = false
transcribe_enabled = false
acp_enabled = false
acp_session_idle_minutes = 9223372036854775807
transcribe_model = "parakeet-tdt-0.6b-v3"
transcribe_provider = "cuda"
model = "qwen3.5-9b-q4"
decision_model = "d1-3b-q4"
llama_server = "/opt/llama/llama-server"
llama_libs = "/opt/llama/libs"
ctx_size = 4294967295
flash_attn = "on"
kv_cache_type = "q8_0"
token_store = "file"
)");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->api_url, "https://zolt.test/api");
  EXPECT_EQ(c->device_name, "  spaced  ");  // text values are taken as written
  EXPECT_FALSE(c->inference_enabled || c->tools_enabled || c->transcribe_enabled || c->acp_enabled);
  EXPECT_EQ(c->acp_session_idle_minutes, 9223372036854775807ull);  // the largest TOML integer
  EXPECT_EQ(c->transcribe_model, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(c->transcribe_provider, "cuda");
  EXPECT_EQ(c->model, "qwen3.5-9b-q4");
  EXPECT_EQ(c->decision_model, "d1-3b-q4");
  EXPECT_EQ(c->llama_server, "/opt/llama/llama-server");
  EXPECT_EQ(c->llama_libs, "/opt/llama/libs");
  // 4294967295 is 2^32−1, the largest u32, and is accepted; 4294967296 is refused in the next
  // test.
  EXPECT_EQ(c->ctx_size, 4294967295u);
  // Values that are set pass through server_opts unchanged and replace all three fallbacks.
  EXPECT_EQ(c->server_opts(), (config::ServerOpts{"on", "q8_0", 4294967295u}));
  EXPECT_EQ(c->token_store, "file");
}

// ctx_size = 0 is kept as a value. server_opts returns 0 for it, not the 16384 fallback.
TEST(Config, ZeroContextSizeIsAValue) {
  testkit::TempDir dir;
  auto [c, path] = load_text(dir, "ctx_size = 0\n");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->server_opts().ctx_size, 0u);
}

// One bad value fails the whole load. The report gives the position, quotes the line, puts carets
// under the offending span and states the reason.
TEST(Config, WrongValuesFailTheWholeFileWithAQuotedReport) {
  struct Case {
    std::string text;
    std::string report;  // everything after "parse {path}: "
  };
  // Columns are 1-based. In "ctx_size = -1" the eleven characters "ctx_size = " come first, so the
  // value starts at column 12, and the two carets span "-1". For a missing field, the report
  // points at the table header's name. An unknown field lists the allowed keys, and the keys are
  // checked before the values.
  std::vector<Case> cases = {
      {"ctx_size = -1\n",
       "TOML parse error at line 1, column 12\n  |\n1 | ctx_size = -1\n  |            ^^\n"
       "invalid value: integer `-1`, expected u32"},
      {"ctx_size = 4294967296\n",
       "TOML parse error at line 1, column 12\n  |\n1 | ctx_size = 4294967296\n  |            ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected u32"},
      {"model = \"m\"\nctx_size = \"8k\"\n",
       "TOML parse error at line 2, column 12\n  |\n2 | ctx_size = \"8k\"\n  |            ^^^^\n"
       "invalid type: string \"8k\", expected u32"},
      {"tools_enabled = \"no\"\n",
       "TOML parse error at line 1, column 17\n  |\n1 | tools_enabled = \"no\"\n  |                 ^^^^\n"
       "invalid type: string \"no\", expected a boolean"},
      {"acp_session_idle_minutes = -5\n",
       "TOML parse error at line 1, column 28\n  |\n1 | acp_session_idle_minutes = -5\n  |                            ^^\n"
       "invalid value: integer `-5`, expected u64"},
      {"api_url = 1.5\n",
       "TOML parse error at line 1, column 11\n  |\n1 | api_url = 1.5\n  |           ^^^\n"
       "invalid type: floating point `1.5`, expected a string"},
      {"[[mcp_servers]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n",
       "TOML parse error at line 1, column 3\n  |\n1 | [[mcp_servers]]\n  |   ^^^^^^^^^^^\n"
       "missing field `enabled`"},
      {"[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n",
       "TOML parse error at line 1, column 3\n  |\n1 | [[acp_agents]]\n  |   ^^^^^^^^^^\n"
       "missing field `enabled`"},
      {"[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nparallelism = -1\nenabled = true\n",
       "TOML parse error at line 5, column 15\n  |\n5 | parallelism = -1\n  |               ^^\n"
       "invalid value: integer `-1`, expected u32"},
      {"mcp_servers = [{ id = \"a\", name = \"A\", command = \"x\", enabled = \"yes\" }]\n",
       "TOML parse error at line 1, column 65\n  |\n1 | mcp_servers = [{ id = \"a\", name = \"A\", command = \"x\", enabled = \"yes\" }]\n"
       "  |                                                                 ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean"},
      {"mcp_servers = \"none\"\n",
       "TOML parse error at line 1, column 15\n  |\n1 | mcp_servers = \"none\"\n  |               ^^^^^^\n"
       "invalid type: string \"none\", expected a sequence"},
      {"acp_agents = [1]\n",
       "TOML parse error at line 1, column 15\n  |\n1 | acp_agents = [1]\n  |               ^\n"
       "invalid type: integer `1`, expected a table"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"native\"\nlocator = \"native://x\"\nfields = [\"ok\", 2]\n",
       "TOML parse error at line 5, column 17\n  |\n5 | fields = [\"ok\", 2]\n  |                 ^\n"
       "invalid type: integer `2`, expected a string"},
      {"[[acp_profiles]]\nid = \"w\"\nname = \"W\"\nprovider = \"claude\"\nstorage_id = \"0123456789abcdef0123456789abcdef\"\n"
       "colour = \"blue\"\n",
       "TOML parse error at line 6, column 1\n  |\n6 | colour = \"blue\"\n  | ^^^^^^\n"
       "unknown field `colour`, expected one of `id`, `name`, `provider`, `region`, `storage_id`"},
      {"[[acp_profiles]]\nid = \"w\"\nname = \"W\"\nprovider = \"gemini\"\nstorage_id = \"0123456789abcdef0123456789abcdef\"\n",
       "TOML parse error at line 4, column 12\n  |\n4 | provider = \"gemini\"\n  |            ^^^^^^^^\n"
       "unknown variant `gemini`, expected one of `claude`, `codex`, `kimi`"},
      {"model = \"a\"\nmodel = \"b\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | model = \"b\"\n  | ^^^^^\nduplicate key `model`"},
  };
  // All cases share one directory, and load_text rewrites config.toml each time, so path stays the
  // same throughout.
  testkit::TempDir dir;
  for (const auto& c : cases) {
    auto [r, path] = load_text(dir, c.text);
    // ASSERT stops the loop at the first text that loads when it should fail, because its error()
    // would have nothing to compare.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "parse " + path + ": " + c.report) << c.text;
  }
}

TEST(Config, ElementTablesKeepTheirKeysAndValuesAsWritten) {
  testkit::TempDir dir;
  auto [c, path] = load_text(dir, R"(
mcp_servers = [{ id = "inline", name = "Inline", command = "node", enabled = false }]

[[secrets]]
alias = "gh"
provider = "one_password"
locator = "op://Dev/GitHub"
fields = ["token"]
url = "https://github.com"

[[secrets.usages]]
kind = "http"
origin = "https://api.github.com"
methods = ["GET"]
paths = ["/user"]
auth = { mode = "bearer", field = "token" }

[[acp_agents]]
id = "claude"
name = "Claude"
command = "npx"
args = ["-y", "adapter@1.0.0"]
enabled = true
future = { any = "thing" }

[[acp_profiles]]
id = "home"
name = "Home"
provider = "kimi"
region = "mainland-cn"
storage_id = "FEDCBA9876543210fedcba9876543210"
)");
  // The load succeeds even though the agent entry has an unknown `future` table, so agent entries
  // accept extra keys, unlike profile entries.
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(c->mcp_servers.size(), 1u);
  EXPECT_EQ(c->mcp_servers[0].id, "inline");
  EXPECT_FALSE(c->mcp_servers[0].enabled);
  ASSERT_EQ(c->secrets.size(), 1u);
  EXPECT_EQ(c->secrets[0].fields, std::vector<std::string>{"token"});
  EXPECT_EQ(c->secrets[0].url, std::optional<std::string>("https://github.com"));
  ASSERT_EQ(c->secrets[0].usages.size(), 1u);
  // usages holds a variant, and this kind = "http" usage is read into alternative 0.
  EXPECT_EQ(c->secrets[0].usages[0].index(), 0u);
  ASSERT_EQ(c->acp_agents.size(), 1u);
  EXPECT_EQ(c->acp_agents[0].name, "Claude");
  EXPECT_EQ(c->acp_agents[0].args, (std::vector<std::string>{"-y", "adapter@1.0.0"}));
  ASSERT_EQ(c->acp_profiles.size(), 1u);
  // The region text is kept as written.
  EXPECT_EQ(c->acp_profiles[0].region, "mainland-cn");
}

TEST(Config, AuthProfilesAreCheckedInFileOrder) {
  // Builds one [[acp_profiles]] table. The region line is added only when region is non-empty, so
  // "" leaves the key out.
  auto profile = [](std::string id, std::string name, std::string provider, std::string storage, std::string region = "") {
    std::string t = "[[acp_profiles]]\nid = \"" + id + "\"\nname = \"" + name + "\"\nprovider = \"" + provider +
                    "\"\nstorage_id = \"" + storage + "\"\n";
    if (!region.empty()) t += "region = \"" + region + "\"\n";
    return t;
  };
  // Two storage identities that are well formed and distinct: each has 32 hex digits.
  const std::string s1 = "0123456789abcdef0123456789abcdef", s2 = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Validation errors are compared whole and carry no "parse <path>: " prefix, unlike parse
  // errors. Some worked bounds: 65 'a's is one past the 64-character id limit. The name 150 'n'
  // plus 10 spaces is 160 bytes and loads, while 155 plus 6 is 161 bytes and fails even though
  // trimming would leave 155. "tab\\there" reaches TOML as \t, which decodes to a real tab. The
  // positional array form follows the order id, name, provider, region, storage_id.
  std::vector<Case> cases = {
      {profile("work", "Work", "claude", s1) + profile("home", "Home", "kimi", s2, "global"), ""},
      {profile("-bad", "W", "claude", s1), "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      {profile(std::string(65, 'a'), "W", "claude", s1), "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      {profile("w", "   ", "claude", s1), "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", "tab\\there", "claude", s1), "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", std::string(161, 'n'), "claude", s1), "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", "W", "claude", s1, "global"), "auth_profile_invalid: unsupported region for this provider"},
      {profile("w", "W", "kimi", s1, "mars"), "auth_profile_invalid: unsupported region for this provider"},
      {profile("w", "W", "codex", "0123"), "invalid profile storage identity"},
      {profile("w", "W", "codex", "g123456789abcdef0123456789abcdef"), "invalid profile storage identity"},
      {profile("w", "W", "claude", s1) + profile("w", "Other", "codex", s2), "duplicate ACP profile id or storage identity"},
      // Storage identities and ids that differ only in letter case are different.
      {profile("a", "A", "claude", s1) + profile("b", "B", "codex", "0123456789ABCDEF0123456789ABCDEF"), ""},
      {profile("Work", "A", "claude", s1) + profile("work", "B", "codex", s2), ""},
      // The name's bound is on the stored bytes, before trimming; control characters anywhere.
      {profile("w", std::string(150, 'n') + std::string(10, ' '), "claude", s1), ""},
      {profile("w", std::string(155, 'n') + std::string(6, ' '), "claude", s1),
       "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", "  W\u0085", "claude", s1), "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", "\u00A0", "claude", s1), "profile name must be non-empty, at most 160 bytes, without control characters"},
      {profile("w", "a\u00A0b", "claude", s1), ""},
      {"acp_profiles = [[\"w\", \"W\", \"kimi\", \"global\", \"" + s1 + "\"]]\n", ""},
      {"acp_profiles = [[\"w\", \"W\", \"claude\", \"global\", \"" + s1 + "\"]]\n",
       "auth_profile_invalid: unsupported region for this provider"},
      {profile("a.b", "W", "claude", s1), "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit"},
      // The first invalid entry is reported before any duplicate.
      {profile("w", "W", "claude", s1) + profile("w", "W", "claude", "bad"), "invalid profile storage identity"},
  };
  // One directory serves every case, and config.toml is replaced for each one.
  testkit::TempDir dir;
  for (const auto& c : cases) {
    auto [r, path] = load_text(dir, c.text);
    // An empty expected error means the text must load; if it does not, the message is printed
    // next to the text.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << r.error();
    } else {
      // ASSERT keeps error() from being read on a result that unexpectedly loaded.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Read failures have the prefix "read <path>: ", while parse failures use "parse". A directory at
// the config path gives the system's own error text.
TEST(Config, UnreadableFilesAreReadErrors) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir / "config.toml");
  auto r = config::load_from(dir / "config.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read " + (dir / "config.toml").string() + ": Is a directory");

  // A second directory is needed because config.toml in the first one is now a directory and
  // cannot be written as a file.
  testkit::TempDir dir2;
  // Byte 0xFF never appears in UTF-8, so decoding fails at the read stage, before any TOML
  // parsing.
  auto [bad, path] = load_text(dir2, "model = \"\xff\"\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "read " + path + ": stream did not contain valid UTF-8");
}

// Whatever sits in the file's place, the read ends at once with an error: a
// FIFO without a writer would block a plain open, /dev/zero never ends, and a
// huge file is no settings file.
TEST(Config, OnlyRegularFilesOfBoundedSizeAreRead) {
  testkit::TempDir dir;
  const auto fifo = dir / "fifo.toml";
  // A FIFO with no writer. If the reader opened it without first checking the file type, it would
  // block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir / "zero.toml";
  // The link is followed to /dev/zero, a character device, so the refusal is about the target and
  // not the link.
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto huge = dir / "huge.toml";
  // kMaxSettingsBytes '#' characters plus a newline is one byte over the bound.
  testkit::write_file(huge, std::string(config::kMaxSettingsBytes, '#') + "\n");
  const auto fits = dir / "fits.toml";
  // "# " (2 bytes) plus max−3 'x' plus "\n" (1 byte) is exactly kMaxSettingsBytes, which is
  // accepted, so the bound is inclusive.
  testkit::write_file(fits, "# " + std::string(config::kMaxSettingsBytes - 3, 'x') + "\n");

  const std::pair<std::filesystem::path, std::string> refused[] = {
      {fifo, "not a regular file"},
      {zero, "not a regular file"},
      {huge, "larger than 4 MiB"},
  };
  for (const auto& [path, why] : refused) {
    auto r = config::load_from(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "read " + path.string() + ": " + why);
  }
  auto ok = config::load_from(fits);
  EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());

  // The same reader with a lower bound.
  auto text = config::read_settings_text(fits, 1024);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "read " + fits.string() + ": larger than 1024 bytes");
  // With no bound given, an absent file is a success that holds nullopt, not an error.
  auto missing = config::read_settings_text(dir / "absent.toml");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);
}

// load() finds its directory through DEZA_VEZI_DIR, and load_at takes the directory directly. Both
// must read the same config.toml.
TEST(Config, LoadReadsTheProfileDirectory) {
  testkit::TempDir dir;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir.path().string());
  testkit::write_file(dir / "config.toml", "model = \"from-profile\"\n");
  auto c = config::load();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->model, "from-profile");
  auto at = config::load_at(dir.path());
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->model, "from-profile");
}

// token_store trims surrounding spaces, tabs and newlines but matches case exactly. The error
// quotes the trimmed word, so "  disk  " is reported as 'disk'. Unset means keychain, but an empty
// string is an error.
TEST(Config, TokenStoreWords) {
  struct Case {
    std::optional<std::string> value;
    std::optional<deza_vezi::config::token::TokenStore> store;
    std::string error;
  };
  using deza_vezi::config::token::TokenStore;
  std::vector<Case> cases = {
      {std::nullopt, TokenStore::keychain, ""},
      {"keychain", TokenStore::keychain, ""},
      {" file ", TokenStore::file, ""},
      {"\tfile\n", TokenStore::file, ""},
      {"File", std::nullopt, "token store must be one of keychain | file, got 'File'"},
      {"  disk  ", std::nullopt, "token store must be one of keychain | file, got 'disk'"},
      {"", std::nullopt, "token store must be one of keychain | file, got ''"},
  };
  for (const auto& c : cases) {
    // Each case starts from defaults(), so only token_store differs.
    Config cfg = config::defaults();
    cfg.token_store = c.value;
    auto r = config::token_store(cfg);
    if (c.store) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.store);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Config, SpeechProviderAndModel) {
  std::ostringstream logged;
  // The log goes to a string stream so the fallback warning can be checked; afterwards the sink is
  // set back to stderr.
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  struct Case {
    std::optional<std::string> value;
    std::optional<config::SpeechProvider> provider;
    std::string debug;
  };
  // Provider words match regardless of case and surrounding spaces. An unknown word does not fail:
  // it falls back to Auto and logs a warning.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Auto"},
      {"CUDA", config::SpeechProvider::Cuda, "Pinned(Cuda)"},
      {" CoreML ", config::SpeechProvider::CoreMl, "Pinned(CoreMl)"},
      {"cpu", config::SpeechProvider::Cpu, "Pinned(Cpu)"},
      {"gpu", std::nullopt, "Auto"},
  };
  for (const auto& c : cases) {
    Config cfg = config::defaults();
    cfg.transcribe_provider = c.value;
    const auto preference = config::transcribe_provider(cfg);
    EXPECT_EQ(preference.pinned, c.provider) << c.value.value_or("<none>");
    EXPECT_EQ(preference.debug(), c.debug) << c.value.value_or("<none>");
  }
  EXPECT_NE(logged.str().find("transcribe: unknown provider 'gpu' (cpu|coreml|cuda) (config transcribe-provider) — choosing automatically"),
            std::string::npos)
      << logged.str();
  reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // parse lowercases the word before it reports, so "Metal" appears as 'metal'.
  EXPECT_EQ(config::SpeechProvider::parse("Metal").error(), "unknown provider 'metal' (cpu|coreml|cuda)");

  testkit::TempDir dir;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir.path().string());
  std::filesystem::path asked;
  // The first callback says whether a model id is known. The second gives the default model for a
  // profile directory and records which directory it was asked about.
  config::SpeechCatalog catalog{
      [](std::string_view id) { return id == "parakeet-tdt-0.6b-v3"; },
      [&](const std::filesystem::path& profile) {
        asked = profile;
        return std::string("nemotron-3.5-streaming-0.6b-fp32");
      }};
  Config cfg = config::defaults();
  // With no model set, the default comes from the callback, which is asked about the directory in
  // DEZA_VEZI_DIR.
  EXPECT_EQ(config::transcribe_model_id(cfg, catalog), "nemotron-3.5-streaming-0.6b-fp32");
  EXPECT_EQ(asked, dir.path());
  cfg.transcribe_model = "unknown-model";
  // An id the catalog does not know falls back to the default, with no error.
  EXPECT_EQ(config::transcribe_model_id(cfg, catalog), "nemotron-3.5-streaming-0.6b-fp32");
  cfg.transcribe_model = "parakeet-tdt-0.6b-v3";
  // A known id is used as written.
  EXPECT_EQ(config::transcribe_model_id(cfg, catalog), "parakeet-tdt-0.6b-v3");
}

TEST(Config, EngineEnvironmentChoices) {
  Config cfg = config::defaults();
  // With no configured server and no variable, there is nothing to export.
  EXPECT_EQ(config::llama_server_export(cfg, std::nullopt), std::nullopt);
  cfg.llama_server = "/opt/llama-server";
  // With a configured path and no variable, that path is exported.
  EXPECT_EQ(config::llama_server_export(cfg, std::nullopt), "/opt/llama-server");
  // A variable already present is left as it is.
  EXPECT_EQ(config::llama_server_export(cfg, std::string("/usr/bin/llama-server")), std::nullopt);

  testkit::TempDir dir;
  // Creates bin/llama-libs so that a libs directory exists beside the program path. The program
  // file itself is never created.
  std::filesystem::create_directories(dir / "bin" / "llama-libs");
  std::filesystem::path program = dir / "bin" / "deza-vezi";
  Config plain = config::defaults();
  // The variable wins even when it names nothing that exists.
  EXPECT_EQ(config::llama_libs_choice(plain, std::string("/does/not/exist"), program), "/does/not/exist");
  plain.llama_libs = "/configured/libs";
  // With no variable, the configured llama_libs comes next in the order of choice.
  EXPECT_EQ(config::llama_libs_choice(plain, std::nullopt, program), "/configured/libs");
  plain.llama_libs.reset();
  // With neither, the llama-libs directory beside the program is found.
  EXPECT_EQ(config::llama_libs_choice(plain, std::nullopt, program), dir / "bin" / "llama-libs");
  // A program in a directory without llama-libs gives no choice.
  EXPECT_EQ(config::llama_libs_choice(plain, std::nullopt, dir / "elsewhere" / "deza-vezi"), std::nullopt);
  // Without a program path, there is nothing to search beside.
  EXPECT_EQ(config::llama_libs_choice(plain, std::nullopt, std::nullopt), std::nullopt);
  // program_path must find the running program, at a path that exists on disk.
  auto self = config::program_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(std::filesystem::exists(*self));
}

// read_text parses text without a file, so its reports begin directly with "TOML parse error",
// with no path prefix.
TEST(Config, ReadTextReportsWithoutAPath) {
  auto r = config::read_text("ctx_size = true\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("TOML parse error at line 1, column 12\n", 0), 0u) << r.error();
  auto syntax = config::read_text("[broken\n");
  ASSERT_FALSE(syntax.ok());
  // Column 8 is just past the seven characters of "[broken", where the closing bracket is missing.
  EXPECT_EQ(syntax.error().rfind("TOML parse error at line 1, column 8\n", 0), 0u) << syntax.error();
  EXPECT_TRUE(config::read_text("model = \"m\"\n").ok());
}

TEST(Config, SecretsRefusalsPointAtTheirValue) {
  // head is one complete, valid secret entry; the second case adds keys after it.
  const std::string head = "[[secrets]]\nalias = \"a\"\nprovider = \"one_password\"\nlocator = \"op://V/I\"\nfields = [\"t\"]\n";
  struct Case {
    std::string text;
    std::string line;   // the quoted source line
    std::string words;  // in the message
  };
  // The second case fails on `colour` in the usage table. The report quotes the usage's header
  // line, and the `ignored` key on the secret itself is not what is reported.
  const Case cases[] = {
      {"[[secrets]]\nalias = \"a\"\nprovider = \"1password\"\nlocator = \"x\"\nfields = []\n", "provider = \"1password\"",
       "unknown variant `1password`, expected `one_password` or `native`"},
      {head + "ignored = 1\n[[secrets.usages]]\nkind = \"http\"\norigin = \"https://a.example\"\nmethods = [\"GET\"]\n"
              "paths = [\"/\"]\nauth = { mode = \"bearer\", field = \"t\" }\ncolour = \"blue\"\n",
       "[[secrets.usages]]", "unknown field `colour`"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory.
    testkit::TempDir dir;
    auto [r, path] = load_text(dir, c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start of the report, the quoted line and the words are checked, not the full
    // message.
    EXPECT_EQ(r.error().rfind("parse " + path + ": TOML parse error at line ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.line), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.words), std::string::npos) << r.error();
  }
}

}  // namespace config_config_test
