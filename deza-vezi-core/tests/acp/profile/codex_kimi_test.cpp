/*
 * Tests the guards that keep a codex or kimi auth profile in charge of an agent's login.
 * check_args() refuses adapter options that would override the profile. prepare_directory() and
 * create_profile_settings() write the profile's own config.toml. check_settings() reads that file
 * plus any .codex/config.toml found in directories above the working directory, and each kind of
 * override yields one fixed error text. The kimi checks walk providers, models and services in the
 * profile's config.toml, and a final test holds the TOML reader to Python's tomllib on the same
 * texts. Each case builds its own temporary directories.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "acp/profile/codex.hpp"
#include "acp/profile/kimi.hpp"
#include "testkit/host_support.hpp"
#include "testkit/python.hpp"
#include "testkit/testkit.hpp"

namespace codex_kimi_test {

namespace {
namespace profile_codex_kimi_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace codex = profile::codex;
namespace kimi = profile::kimi;

// Fixed refusal texts; tests compare whole strings, so any change in wording breaks them.
constexpr const char* kCodexArgs = "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides";
constexpr const char* kKimiArgs = "auth_profile_conflict: use the Kimi profile's local login and settings";
constexpr const char* kRequireFile = "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file";
constexpr const char* kOpenAi = "auth_profile_conflict: remove OpenAI provider overrides from Codex settings";
constexpr const char* kCodexCannot = "auth_profile_conflict: cannot inspect Codex settings";
constexpr const char* kKimiEndpoint = "auth_profile_conflict: remove the Kimi endpoint override";
constexpr const char* kKimiOauth = "auth_profile_conflict: Kimi OAuth must use the profile's local credential store";
// The exact 36 bytes prepare_directory writes: a single line that selects file-based credential
// storage.
const std::string kOwn = "cli_auth_credentials_store = \"file\"\n";

// Turns success into "" so one string comparison covers both pass and the expected error.
std::string err(const reda_vovu_zira::Status& s) { return s.ok() ? "" : s.error(); }
// Text for a key that settings may not override, e.g. "remove model_provider override from Codex
// settings".
std::string codex_override(const std::string& key) { return "auth_profile_conflict: remove " + key + " override from Codex settings"; }

// A storage directory and a working directory four levels below a temporary root.
struct Dirs {
  testkit::TempDir root;
  // root has to stay declared first: members are initialised in declaration order, and these two
  // paths are built from it.
  fs::path storage = root / "storage";
  fs::path cwd = root / "p" / "a" / "b" / "c";
  Dirs() {
    fs::create_directories(storage);
    fs::create_directories(cwd);
  }
  // Puts a project settings file at dir/.codex/config.toml, where check_settings looks while
  // walking upward.
  void project(const fs::path& dir, const std::string& text) const {
    fs::create_directories(dir / ".codex");
    testkit::write_file(dir / ".codex" / "config.toml", text);
  }
};

// For each text, whether Python's tomllib takes it as TOML; none when Python
// cannot be run. One interpreter judges them all.
std::optional<std::vector<bool>> tomllib_accepts(const std::vector<std::string>& texts, const fs::path& scratch) {
  // The script prints "1" or "0" per file, so the output is exactly two characters per text; any
  // other decode failure raises, ends with a non-zero status and so gives none.
  std::vector<std::string> argv = {testkit::python3(), "-c",
                                   "import sys,tomllib\n"
                                   "for p in sys.argv[1:]:\n"
                                   "  try:\n    tomllib.load(open(p,'rb')); print(1)\n"
                                   "  except tomllib.TOMLDecodeError:\n    print(0)\n"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path file = scratch / ("probe" + std::to_string(i) + ".toml");
    testkit::write_file(file, texts[i]);
    argv.push_back(file.string());
  }
  auto r = testkit::run(argv);
  // A failed run or output of the wrong length means the interpreter or tomllib is missing, and
  // the caller skips rather than fails.
  if (r.status != 0 || r.out.size() != 2 * texts.size()) return std::nullopt;
  std::vector<bool> out;
  // Each text's verdict is the first character of its two-character line, at offset 2 × i.
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(r.out[2 * i] == '1');
  return out;
}

}  // namespace profile_codex_kimi_test
}  // namespace

using namespace profile_codex_kimi_test;

TEST(AcpCodexArgs, ConfigurationOverridesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // Refused: -c and -p alone or with a fused value, --config, --local-provider and --profile with
  // or without "=value", and bare --oss. "--oss=1", a lone "-" and "c" pass, and one bad option
  // anywhere in the list refuses the whole list.
  const std::vector<Case> cases = {
      {{}, false},
      {{"--model", "o3"}, false},
      {{"-c"}, true},
      {{"-cmodel=x"}, true},
      {{"-p"}, true},
      {{"-pwork"}, true},
      {{"--config"}, true},
      {{"--config=model=x"}, true},
      {{"--oss"}, true},
      {{"--oss=1"}, false},
      {{"--local-provider=ollama"}, true},
      {{"--local-provider"}, true},
      {{"--profile"}, true},
      {{"--profile=work"}, true},
      {{"-"}, false},
      {{"c"}, false},
      {{"--model", "x", "-c", "y"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(err(codex::check_args(c.args)), c.refused ? kCodexArgs : "") << testing::PrintToString(c.args);
}

TEST(AcpKimiArgs, LoginConfigAndRegionOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // Options are matched by whole name, with or without "=value" or a separate value: --loginx,
  // --login-hint and --config-files are not taken for --login or --config.
  const std::vector<Case> cases = {
      {{"acp"}, false},       {{"--login"}, true},        {{"--region=global"}, true},  {{"--region", "global"}, true},
      {{"--config-file=/x"}, true}, {{"--config"}, true}, {{"--model", "k2"}, false},  {{"--loginx"}, false},
      {{"--login-hint"}, false}, {{"--config-files"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(err(kimi::check_args(c.args)), c.refused ? kKimiArgs : "") << testing::PrintToString(c.args);
}

TEST(AcpCodexSettings, PreparedDirectoryPassesAndIsRecreated) {
  Dirs d;
  // Umask 0 means the 0600 mode seen below must be set by the code itself, not inherited from the
  // process mask.
  host_test::UmaskGuard open_mask(0);
  ASSERT_TRUE(codex::prepare_directory(d.storage).ok());
  const fs::path file = d.storage / "config.toml";
  EXPECT_EQ(testkit::read_file(file), kOwn);
  EXPECT_EQ(fs::file_size(file), 36u);
  EXPECT_EQ(host_test::mode_of(file), 0600u);
  EXPECT_TRUE(codex::check_settings(d.storage, d.cwd).ok());
  // A user's edit is kept, and judged.
  testkit::write_file(file, kOwn + "model_provider = \"azure\"\n");
  ASSERT_TRUE(codex::prepare_directory(d.storage).ok());
  EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), codex_override("model_provider"));
  fs::remove(file);
  // Without the profile file check_settings reports it missing, and the next prepare writes it
  // again.
  EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), "auth_profile_conflict: missing Codex profile settings");
  ASSERT_TRUE(codex::prepare_directory(d.storage).ok());
  EXPECT_EQ(testkit::read_file(file), kOwn);
  // A directory that cannot take the file.
  EXPECT_EQ(err(codex::prepare_directory(d.root / "missing")), "cannot initialize Codex profile settings");
}

TEST(AcpCodexSettings, ExactlyOneConcurrentPreparerWrites) {
  Dirs d;
  // Eight forked children race create_profile_settings on one empty storage directory; each exits
  // 1 if it wrote the file, 0 if it did not, and 2 on error, so the sum of exit codes counts
  // writers.
  constexpr int kChildren = 8;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[1]);
      char c;
      (void)!::read(ready[0], &c, 1);  // all start together when the pipe closes
      // _exit below skips atexit handlers and stdio flushing that the child shares with the test
      // process.
      auto made = codex::create_profile_settings(d.storage);
      _exit(!made.ok() ? 2 : *made ? 1 : 0);
    }
    pids.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  int writers = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    writers += WEXITSTATUS(status);
  }
  EXPECT_EQ(writers, 1);
  EXPECT_EQ(testkit::read_file(d.storage / "config.toml"), kOwn);
}

TEST(AcpCodexSettings, ProfileAndProjectDocuments) {
  struct Case {
    std::string own;      // the profile's config.toml
    std::string project;  // a .codex/config.toml two levels above the working directory ("" none)
    std::string error;
  };
  // The profile file must set cli_auth_credentials_store to the string "file". A project file may
  // repeat "file" but not change it. model_provider may only be "openai", and any other value or
  // type is refused. An openai base URL, at top level or in [model_providers.openai], is refused,
  // while other providers pass. Profiles are checked recursively, a non-table profiles value is
  // invalid, and a non-table entry inside it is ignored. A syntax error is "invalid" but an
  // undecodable project file is "cannot inspect".
  const std::vector<Case> cases = {
      {kOwn, "", ""},
      {"", "", kRequireFile},
      {"cli_auth_credentials_store = \"keyring\"\n", "", kRequireFile},
      {"cli_auth_credentials_store = true\n", "", kRequireFile},
      {"model = \"o3\"\n", "", kRequireFile},
      {kOwn, "cli_auth_credentials_store = \"keyring\"\n", codex_override("cli_auth_credentials_store")},
      {kOwn, "cli_auth_credentials_store = \"file\"\n", ""},
      {kOwn + "model_provider = \"openai\"\n", "", ""},
      {kOwn + "model_provider = 3\n", "", codex_override("model_provider")},
      {kOwn + "openai_base_url = \"https://proxy\"\n", "", kOpenAi},
      {kOwn, "[model_providers.openai]\nbase_url = \"x\"\n", kOpenAi},
      {kOwn + "[model_providers.ollama]\nname = \"Ollama\"\n", "", ""},
      {kOwn + "[profiles.fast]\nmodel = \"o3\"\n[profiles.other]\nmodel_provider = \"ollama\"\n", "", codex_override("model_provider")},
      {kOwn + "profiles = \"fast\"\n", "", "auth_profile_conflict: invalid Codex settings profiles"},
      {kOwn + "[profiles]\nfast = 1\n", "", ""},
      // Profiles are walked in key order: "a" before "b" whatever the file says.
      {kOwn + "[profiles.b]\nmodel_provider = \"x\"\n[profiles.a]\nopenai_base_url = \"y\"\n", "", kOpenAi},
      {kOwn + "[profiles.a.profiles.b]\ncli_auth_credentials_store = \"keyring\"\n", "",
       codex_override("cli_auth_credentials_store")},
      {kOwn + "x = [\n", "", "auth_profile_conflict: invalid Codex settings"},
      {kOwn, "x = = 1\n", "auth_profile_conflict: invalid Codex settings"},
      {kOwn, std::string("a = \"\xFF\"\n"), kCodexCannot},
  };
  for (const Case& c : cases) {
    Dirs d;
    testkit::write_file(d.storage / "config.toml", c.own);
    // The project file sits at the working directory's grandparent, so the check has to climb past
    // the cwd and its parent to find it.
    if (!c.project.empty()) d.project(d.cwd.parent_path().parent_path(), c.project);
    EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), c.error) << c.own << "|" << c.project;
  }
}

TEST(AcpCodexSettings, UnreadableProjectFilesAreRefused) {
  {
    Dirs d;
    testkit::write_file(d.storage / "config.toml", kOwn);
    // A directory where the project file should be is refused, not skipped as absent.
    fs::create_directories(d.cwd.parent_path().parent_path() / ".codex" / "config.toml");  // a directory in its place
    EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), kCodexCannot);
  }
  {
    Dirs d;
    testkit::write_file(d.storage / "config.toml", kOwn);
    fs::create_directories(d.root / ".codex");
    // A FIFO at the root's .codex, four levels above the cwd, shows the walk reaches that far and
    // refuses a non-regular file.
    ASSERT_EQ(::mkfifo((d.root / ".codex" / "config.toml").c_str(), 0600), 0);
    EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), kCodexCannot);
  }
  {
    Dirs d;
    // A profile file of over 5 MiB (5 << 20 bytes of comment) is refused even though its TOML is
    // valid.
    testkit::write_file(d.storage / "config.toml", kOwn + "# " + std::string(5u << 20, 'x') + "\n");
    EXPECT_EQ(err(codex::check_settings(d.storage, d.cwd)), kCodexCannot);
  }
  {
    // The status check walks from the storage directory itself, through the user's home.
    Dirs d;
    const fs::path home = d.root / "home", storage = home / ".deza-vezi" / "acp-profiles" / "x";
    fs::create_directories(storage);
    testkit::write_file(storage / "config.toml", kOwn);
    d.project(home, "model_provider = \"azure\"\n");
    // storage doubles as the cwd here, and home's .codex settings are still found by the upward
    // walk.
    EXPECT_EQ(err(codex::check_settings(storage, storage)), codex_override("model_provider"));
  }
  // A missing file reads as ok with no value, unlike the read errors above.
  auto none = codex::read_config("/nonexistent/config.toml");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(AcpKimiSettings, ConfigJsonIsRefusedFirst) {
  // An empty file, a dangling symlink and a directory named config.json are each refused. The
  // invalid config.toml never gets reported, which shows the config.json check runs before
  // parsing.
  for (int kind = 0; kind < 3; ++kind) {
    testkit::TempDir d;
    testkit::write_file(d / "config.toml", "not = toml = at all");
    if (kind == 0) testkit::write_file(d / "config.json", "");
    if (kind == 1) fs::create_symlink(d / "nowhere", d / "config.json");
    if (kind == 2) fs::create_directories(d / "config.json");
    EXPECT_EQ(err(kimi::check_settings(d.path(), d.path())), "auth_profile_conflict: use config.toml for Kimi profiles") << kind;
  }
  testkit::TempDir empty;
  // A directory with no settings at all passes, even with "/" as the working directory.
  EXPECT_TRUE(kimi::check_settings(empty.path(), "/").ok());
}

TEST(AcpKimiSettings, ManagedProviderAndLocalCredentials) {
  const std::string g = std::string(kimi::kEndpoints[0].base_url), cn = std::string(kimi::kEndpoints[1].base_url);
  const std::string gh = std::string(kimi::kEndpoints[0].oauth_host), cnh = std::string(kimi::kEndpoints[1].oauth_host);
  const std::string managed = "[providers.\"managed:kimi-code\"]\n";
  const std::string oauth = managed + "[providers.\"managed:kimi-code\".oauth]\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // base_url must be one of the two endpoints, optionally followed by a path such as "/chat"; a
  // query, extra characters or a non-string are refused. Empty api_key and env are allowed, but
  // any custom_headers or source is not. OAuth needs key "oauth/kimi-code", or that name plus
  // "-env-" and exactly 16 hex digits in either case, with storage "file" and an endpoint's host.
  // A non-table oauth is refused, and models and services must not name another provider or
  // endpoint.
  const std::vector<Case> cases = {
      {"", ""},
      {managed + "type = \"kimi\"\nbase_url = \"" + g + "\"\n", ""},
      {managed + "base_url = \"" + cn + "/chat\"\n", ""},
      {managed + "base_url = \"" + g + "?x=1\"\n", kKimiEndpoint},
      {managed + "base_url = \"" + g + "x\"\n", kKimiEndpoint},
      {managed + "base_url = 1\n", kKimiEndpoint},
      {managed + "api_key = \"\"\n", ""},
      {managed + "api_key = \"sk-1\"\n", "auth_profile_conflict: remove api_key from Kimi profile settings"},
      {managed + "env = {}\n", ""},
      {managed + "env = { A = \"1\" }\n", "auth_profile_conflict: remove env from Kimi profile settings"},
      {managed + "custom_headers = []\n", "auth_profile_conflict: remove custom_headers from Kimi profile settings"},
      {managed + "source = \"env\"\n", "auth_profile_conflict: remove source from Kimi profile settings"},
      {"[providers.moonshot]\ntype = \"openai\"\n", "auth_profile_conflict: Kimi profiles require the managed Kimi Code provider"},
      {"providers = 1\n", "auth_profile_conflict: invalid Kimi providers"},
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\n", ""},
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"keyring\"\n", kKimiOauth},
      {oauth + "key = \"oauth/kimi-code\"\n", kKimiOauth},
      {oauth + "key = \"oauth/kimi-code-env-0123456789ABCDEF\"\nstorage = \"file\"\n", ""},
      {oauth + "key = \"oauth/kimi-code-env-0123456789abcde\"\nstorage = \"file\"\n", kKimiOauth},
      {oauth + "key = \"oauth/kimi-code-env-0123456789abcdeg\"\nstorage = \"file\"\n", kKimiOauth},
      {oauth + "key = \"oauth/other\"\nstorage = \"file\"\n", kKimiOauth},
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauth_host = \"" + cnh + "\"\n", ""},
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauthHost = \"" + gh + "\"\n", ""},
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauth_host = \"https://evil\"\n", kKimiOauth},
      // oauth_host wins over oauthHost when both are there.
      {oauth + "key = \"oauth/kimi-code\"\nstorage = \"file\"\noauth_host = \"" + gh + "\"\noauthHost = \"x\"\n", ""},
      {managed + "oauth = \"file\"\n", kKimiOauth},
      {"[models.k2]\nprovider = \"managed:kimi-code\"\nmodel = \"k2\"\n", ""},
      {"[models.k2]\nprovider = \"moonshot\"\n", "auth_profile_conflict: Kimi models must use the profile's managed provider"},
      {"[models.k2]\nmodel = \"k2\"\napi_key = \"k\"\n", "auth_profile_conflict: remove api_key from Kimi profile settings"},
      {"models = []\n", "auth_profile_conflict: invalid Kimi settings"},
      {"[services.search]\nprovider = \"other\"\n", "auth_profile_conflict: Kimi models must use the profile's managed provider"},
      {"[services.search]\nbase_url = \"https://search.example\"\n", kKimiEndpoint},
      {"services = \"x\"\n", "auth_profile_conflict: invalid Kimi settings"},
      {"a = [\n", "auth_profile_conflict: invalid Kimi settings"},
      // Entries are walked in key order.
      {"[models.b]\napi_key = \"k\"\n[models.a]\nprovider = \"x\"\n", "auth_profile_conflict: Kimi models must use the profile's managed provider"},
  };
  for (const Case& c : cases) {
    testkit::TempDir d;
    testkit::write_file(d / "config.toml", c.text);
    EXPECT_EQ(err(kimi::check_settings(d.path(), d.path())), c.error) << c.text;
  }
  // A FIFO as config.toml cannot be inspected, and the check reports that rather than passing.
  testkit::TempDir d;
  ASSERT_EQ(::mkfifo((d / "config.toml").c_str(), 0600), 0);
  EXPECT_EQ(err(kimi::check_settings(d.path(), d.path())), "auth_profile_conflict: cannot inspect Kimi settings");
}

TEST(AcpProfileSettingsToml, ParseDecisionsAgreeWithTomllib) {
  // Texts a user's settings may hold: what the checks parse must be what the
  // tools themselves (TOML 1.0) parse.
  const std::vector<std::string> texts = {
      "cli_auth_credentials_store = \"file\"\n",
      "a.b.c = 1\n[a]\nd = 2\n",
      "[a]\nb = 1\n[a]\nc = 2\n",
      "a = 1\na = 2\n",
      "x = { y = 1, }\n",
      "[providers.\"managed:kimi-code\".oauth]\nkey = 'oauth/kimi-code'\n",
      "s = \"\"\"\nmulti\nline\"\"\"\n",
      "d = 1979-05-27T07:32:00Z\n",
      "bad = 'unterminated\n",
      "k = 0x_1\n",
      "t = [ 1, \"two\" ]\n",
      "[[p]]\n[p.q]\nr = 1\n",
      "n = nan\ni = -inf\n",
      "key with space = 1\n",
  };
  testkit::TempDir d;
  auto python = tomllib_accepts(texts, d.path());
  if (!python) GTEST_SKIP() << "python3 with tomllib is not available";
  // The sample has to hold both accepted and refused texts, so agreement cannot come from a reader
  // that takes everything or nothing.
  const auto accepted = std::count(python->begin(), python->end(), true);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(static_cast<std::size_t>(accepted), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    testkit::write_file(d / "config.toml", texts[i]);
    // Only ok-or-not is compared, one text at a time, through the same file path the codex checks
    // read.
    EXPECT_EQ(codex::read_config(d / "config.toml").ok(), (*python)[i]) << texts[i];
  }
}

}  // namespace codex_kimi_test
