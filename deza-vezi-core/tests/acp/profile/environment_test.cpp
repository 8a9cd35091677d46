/*
 * Tests the checks that refuse an ACP profile when other credentials could take its place.
 * check_environment judges the overrides and the inherited environment separately for each
 * provider and names the first refused variable. identity_key is a separate and wider test of a
 * single name, and inherited_environment reads the process environment as text. The claude
 * settings check reads the profile's own settings, then the .claude directories from the working
 * directory upward, and a managed file; the Tree fixture builds that layout in a fresh temporary
 * root for each case.
 */
#include "acp/profile/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "acp/profile/claude.hpp"
#include "acp/profile/codex.hpp"
#include "acp/profile/kimi.hpp"
#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace environment_test {

namespace {
namespace profile_environment_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace environment = profile::environment;
namespace claude = profile::claude;
using profile::provider::Provider;
using Entries = environment::Entries;
using Overrides = std::unordered_map<std::string, std::string>;

// Turns the result into "" on success or into the error text, so one EXPECT_EQ covers both
// outcomes.
std::string check(Provider p, const Overrides& overrides, const Entries& inherited = {}) {
  auto s = environment::check_environment(p, overrides, inherited);
  return s.ok() ? "" : s.error();
}

// The exact refusal text naming one variable; the settings files reuse it for refused keys found
// in their env.
std::string conflict(const std::string& name) { return "auth_profile_conflict: remove " + name + " to use an ACP profile"; }

// A settings tree: a storage directory and a working directory six levels
// below a temporary root, and a managed file path that does not exist yet.
struct Tree {
  testkit::TempDir root;
  fs::path storage = root / "storage";
  // Six levels below root, so the walk has many ancestors; three levels up is root/w/l1/l2, where
  // the "up3" cases write.
  fs::path cwd = root / "w" / "l1" / "l2" / "l3" / "l4" / "l5";
  // Only its parent directory is created, so by default the managed file is absent.
  fs::path managed = root / "etc" / "managed-settings.json";
  Tree() {
    fs::create_directories(storage);
    fs::create_directories(cwd);
    fs::create_directories(managed.parent_path());
  }
  // Writes the file inside dir/.claude, the place the walk looks in each directory.
  void put(const fs::path& dir, const std::string& file, const std::string& text) const {
    fs::create_directories(dir / ".claude");
    testkit::write_file(dir / ".claude" / file, text);
  }
  std::string check() const {
    auto s = claude::check_settings_with(storage, cwd, managed);
    return s.ok() ? "" : s.error();
  }
};

// The refusal texts for a key helper, a malformed env, unparseable text and a file that cannot be
// read.
constexpr const char* kHelper = "auth_profile_conflict: remove apiKeyHelper from Claude settings";
constexpr const char* kBadEnv = "auth_profile_conflict: invalid env in Claude settings";
constexpr const char* kInvalid = "auth_profile_conflict: invalid Claude settings";
constexpr const char* kCannot = "auth_profile_conflict: cannot inspect Claude settings";

}  // namespace profile_environment_test
}  // namespace

using namespace profile_environment_test;

TEST(AcpProfileEnvironment, CredentialKeysPerProvider) {
  struct Case {
    Provider p;
    std::string name;
    bool refused;
  };
  // Names match case-sensitively and per provider. The bare prefixes listed are refused too, while
  // other entries are exact names, so a strict beginning of a refused name, or a sibling of
  // CLAUDE_CODE_USE_VERTEX, passes.
  const std::vector<Case> cases = {
      {Provider::claude, "ANTHROPIC_API_KEY", true},
      {Provider::claude, "CLAUDE_CONFIG_DIR", true},
      {Provider::claude, "CLAUDE_CODE_OAUTH_TOKEN", true},
      {Provider::claude, "CLAUDE_CODE_OAUTH_", true},
      {Provider::claude, "CLAUDE_CODE_USE_VERTEX", true},
      {Provider::claude, "CLAUDE_CODE_USE_SOMETHING", false},
      {Provider::claude, "anthropic_api_key", false},
      {Provider::claude, "OPENAI_API_KEY", false},
      {Provider::codex, "ANTHROPIC_API_KEY", false},
      {Provider::codex, "OPENAI_AUTH_anything", true},
      {Provider::codex, "CODEX_AUTH_", true},
      {Provider::codex, "CODEX_HOME", true},
      {Provider::codex, "codex_home", false},
      {Provider::codex, "OPENAI_ORG", false},  // a strict beginning of OPENAI_ORG_ID
      {Provider::codex, "MODEL_PROVIDER", true},
      {Provider::codex, "DEFAULT_AUTH_REQUEST", true},
      {Provider::kimi, "KIMI_MODEL_NAME", true},
      {Provider::kimi, "KIMI_CODE_OAUTH_HOST", true},
      {Provider::kimi, "KIMI_SHARE_DIR", true},
      {Provider::kimi, "KIMI_CODE_NO_AUTO_UPDATE", false},
      {Provider::kimi, "KIMI_THEME", false},
  };
  for (const Case& c : cases) {
    // Each name is tried once inherited and once as an override, and must be judged the same way
    // in both.
    EXPECT_EQ(check(c.p, {}, {{c.name, "value"}}), c.refused ? conflict(c.name) : "") << c.name;
    EXPECT_EQ(check(c.p, {{c.name, "value"}}), c.refused ? conflict(c.name) : "") << c.name;
    // Set but empty never conflicts.
    EXPECT_EQ(check(c.p, {{c.name, ""}}, {{c.name, ""}}), "") << c.name;
  }
}

TEST(AcpProfileEnvironment, OverridesAndInheritedAreJudgedApart) {
  // An empty override does not hide an inherited value, nor the other way round.
  EXPECT_EQ(check(Provider::claude, {{"ANTHROPIC_API_KEY", ""}}, {{"ANTHROPIC_API_KEY", "k"}}), conflict("ANTHROPIC_API_KEY"));
  // A set override is refused even when the inherited copy is empty.
  EXPECT_EQ(check(Provider::claude, {{"CLAUDE_CONFIG_DIR", "/x"}}, {{"CLAUDE_CONFIG_DIR", ""}}), conflict("CLAUDE_CONFIG_DIR"));
  // The overrides come first.
  EXPECT_EQ(check(Provider::claude, {{"ANTHROPIC_BASE_URL", "u"}}, {{"ANTHROPIC_API_KEY", "k"}}), conflict("ANTHROPIC_BASE_URL"));
  // The agent's configured env as the launch has it (an ordered map) is taken too.
  std::map<std::string, std::string> configured = {{"PATH", "/bin"}, {"KIMI_API_KEY", "k"}};
  // A std::map of the agent's configured env is accepted as overrides as well; PATH in it passes,
  // and the other key is named.
  auto s = environment::check_environment(Provider::kimi, configured, Entries{});
  EXPECT_EQ(s.error(), conflict("KIMI_API_KEY"));
}

TEST(AcpProfileEnvironment, InheritedEnvironmentIsTheNodesOwnDecodedLossily) {
  // The value holds a byte that is not valid UTF-8; it comes back as the three bytes of the UTF-8
  // replacement character, so the variable is kept rather than dropped.
  reda_vovu_zira::proc::env::set("DV_PROFILE_TEST_BYTES", "ok\xFFok");
  auto entries = environment::inherited_environment();
  // Reverted before any assertion, so a failing check cannot leave the variable set for later
  // tests.
  reda_vovu_zira::proc::env::revert("DV_PROFILE_TEST_BYTES");
  bool found = false;
  for (const auto& [name, value] : entries)
    if (name == "DV_PROFILE_TEST_BYTES") {
      found = true;
      EXPECT_EQ(value, "ok\xEF\xBF\xBDok");
    }
  EXPECT_TRUE(found);
}

TEST(AcpProfileEnvironment, IdentityKeys) {
  // Bare words such as "AWS" or "KIMI" are not identity keys, and matching is case-sensitive. The
  // set is wider than the refusal list above: KIMI_THEME is an identity key here but passes
  // check_environment.
  for (const char* yes : {"AWS_REGION", "GOOGLE_APPLICATION_CREDENTIALS", "AZURE_X", "MOONSHOT_API_KEY", "DEFAULT_AUTH_REQUEST",
                          "MODEL_PROVIDER", "KIMI_THEME", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_OAUTH_TOKEN", "CODEX_HOME"})
    EXPECT_TRUE(environment::identity_key(yes)) << yes;
  for (const char* no : {"PATH", "AWS", "KIMI", "HOME", "CLAUDE_CODE_MAX_TOKENS", "aws_region"})
    EXPECT_FALSE(environment::identity_key(no)) << no;
}

TEST(AcpClaudeSettings, EachFileOfTheWalkIsJudged) {
  struct Case {
    std::string where;  // "storage", "cwd", "up3", "root", "managed"
    std::string file;
    std::string text;
    std::string error;
  };
  // A helper counts whenever its key is present with anything but an empty string, null and 0
  // included. env must be an object of strings; empty values are allowed, and keys the claude
  // check does not refuse pass. A top level that is not an object is ignored, while empty text,
  // broken JSON or an invalid byte is refused as invalid.
  const std::vector<Case> cases = {
      {"managed", "", R"({"apiKeyHelper": "/bin/get-key"})", kHelper},
      {"managed", "", R"({"apiKeyHelper": ""})", ""},
      {"managed", "", R"({"apiKeyHelper": null})", kHelper},
      {"storage", "settings.json", R"({"apiKeyHelper": 0})", kHelper},
      {"up3", "settings.local.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://proxy"}})", conflict("ANTHROPIC_BASE_URL")},
      {"up3", "settings.local.json", R"({"env": {"ANTHROPIC_BASE_URL": ""}})", ""},
      {"up3", "settings.local.json", R"({"env": {"MAX": 5}})", kBadEnv},
      {"cwd", "settings.json", R"({"env": null})", kBadEnv},
      {"cwd", "settings.json", R"({"env": ["A"]})", kBadEnv},
      {"cwd", "settings.json", R"({"env": "A=1"})", kBadEnv},
      {"cwd", "settings.json", R"({"env": {}})", ""},
      {"cwd", "settings.json", R"({"env": {"OPENAI_API_KEY": "k"}, "model": "x"})", ""},
      {"root", "settings.json", R"(["apiKeyHelper"])", ""},
      {"root", "settings.json", "{", kInvalid},
      {"root", "settings.json", "", kInvalid},
      {"cwd", "settings.local.json", "{\"a\": \"\xFF\"}", kInvalid},
  };
  for (const Case& c : cases) {
    // A fresh Tree per case, so no file from an earlier case is seen.
    Tree t;
    if (c.where == "managed") {
      testkit::write_file(t.managed, c.text);
    } else if (c.where == "storage") {
      testkit::write_file(t.storage / c.file, c.text);
    } else {
      // "up3" is three directories above cwd; any place other than cwd or up3 means the temporary
      // root.
      fs::path dir = c.where == "cwd" ? t.cwd : c.where == "up3" ? t.cwd.parent_path().parent_path().parent_path() : t.root.path();
      t.put(dir, c.file, c.text);
    }
    EXPECT_EQ(t.check(), c.error) << c.where << " " << c.text;
  }
  // With no file at all, the walk succeeds.
  Tree empty;
  EXPECT_EQ(empty.check(), "");
}

TEST(AcpClaudeSettings, OrderOfTheWalkDecidesWhichConflictIsNamed) {
  // The near directory's settings.json is named ahead of its settings.local.json, the farther root
  // and the managed helper; a key then added to the profile's storage file takes precedence over
  // all of them.
  Tree t;
  t.put(t.root.path(), "settings.json", R"({"env": {"ANTHROPIC_API_KEY": "far"}})");
  t.put(t.cwd.parent_path(), "settings.local.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "near-local"}})");
  t.put(t.cwd.parent_path(), "settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "near"}})");
  testkit::write_file(t.managed, R"({"apiKeyHelper": "x"})");
  EXPECT_EQ(t.check(), conflict("ANTHROPIC_BASE_URL"));  // nearer first, settings.json before settings.local.json
  testkit::write_file(t.storage / "settings.json", R"({"env": {"CLAUDE_CODE_OAUTH_TOKEN": "own"}})");
  EXPECT_EQ(t.check(), conflict("CLAUDE_CODE_OAUTH_TOKEN"));  // the profile's own file before all
}

TEST(AcpClaudeSettings, FilesThatCannotBeReadAreRefusedWithoutHanging) {
  {
    Tree t;
    // A directory where the file should be is refused as unreadable, not skipped as absent.
    fs::create_directories(t.storage / "settings.json");
    EXPECT_EQ(t.check(), kCannot);
  }
  {
    Tree t;  // a FIFO nobody writes to: a blocking open would wait forever
    fs::create_directories(t.cwd.parent_path() / ".claude");
    ASSERT_EQ(::mkfifo((t.cwd.parent_path() / ".claude" / "settings.json").c_str(), 0600), 0);
    EXPECT_EQ(t.check(), kCannot);
  }
  {
    Tree t;  // larger than 4 MiB, though valid JSON
    // 5u << 20 is 5242880 bytes of padding, past the 4 MiB bound, so size alone refuses the file.
    std::string big = "{\"pad\": \"" + std::string(5u << 20, 'x') + "\"}";
    t.put(t.root.path(), "settings.json", big);
    EXPECT_EQ(t.check(), kCannot);
  }
  {
    Tree t;  // a link to a readable file is followed; a dangling one is absent
    testkit::write_file(t.root / "real.json", R"({"apiKeyHelper": "x"})");
    fs::create_directories(t.cwd / ".claude");
    fs::create_symlink(t.root / "nowhere.json", t.cwd / ".claude" / "settings.json");
    EXPECT_EQ(t.check(), "");
    fs::create_symlink(t.root / "real.json", t.cwd / ".claude" / "settings.local.json");
    EXPECT_EQ(t.check(), kHelper);
  }
  // Root can read the file despite mode 0, so this case runs only for other users.
  if (::geteuid() != 0) {
    Tree t;
    testkit::write_file(t.managed, "{}");
    ::chmod(t.managed.c_str(), 0);
    EXPECT_EQ(t.check(), kCannot);
  }
}

TEST(AcpClaudeSettings, DefaultsAndTheHomeDirectory) {
  EXPECT_EQ(claude::kManagedSettings, "/etc/claude-code/managed-settings.json");
  // A storage directory under a home whose .claude holds a helper: the
  // status check's walk (working directory = storage directory) finds it.
  Tree t;
  const fs::path home = t.root / "home";
  // Three levels below home, so the upward walk from the storage directory reaches home/.claude.
  const fs::path storage = home / ".deza-vezi" / "acp-profiles" / "abc";
  fs::create_directories(storage);
  t.put(home, "settings.local.json", R"({"apiKeyHelper": "op read x"})");
  // Here the storage directory and the working directory are the same path.
  EXPECT_EQ(claude::check_settings_with(storage, storage, t.managed).error(), kHelper);
  // A relative working directory runs out of components without error.
  EXPECT_TRUE(claude::check_settings_with(t.storage, "no/such/dir", t.managed).ok());
}

}  // namespace environment_test
