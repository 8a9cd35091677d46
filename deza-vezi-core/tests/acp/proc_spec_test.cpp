// Launch recipes: the checks of a configured agent in their order and
// with their texts, equality (paths by component, environment without order),
// and the working directory as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/proc_spec.hpp"
#include "acp/types.hpp"
#include "host/paths.hpp"
#include "testkit/testkit.hpp"

namespace proc_spec_test {

namespace fs = std::filesystem;
namespace acp = reda_vovu_zira::acp;
namespace profile = reda_vovu_zira::acp::profile;
using reda_vovu_zira::host::Paths;

const std::string kStorage = "0123456789abcdef0123456789abcdef";

acp::types::AcpAgentConfig agent(const std::string& id) {
  acp::types::AcpAgentConfig c;
  c.id = id;
  c.name = "Agent " + id;
  c.command = "codex-acp";
  c.args = {"--flag", "x"};
  c.env = {{"A", "1"}, {"B", "2"}};
  c.enabled = true;
  return c;
}

std::vector<profile::Profile> profiles() {
  return {{"work", "Work", profile::Provider::codex, std::nullopt, kStorage}};
}

TEST(AcpProcSpec, BuildsWithDefaults) {
  testkit::TempDir node;
  Paths paths(node.path());
  auto c = agent("a1");
  // No profile named: the profile list is not looked at, even when invalid.
  std::vector<profile::Profile> bad = {{"", "", profile::Provider::codex, std::nullopt, "nope"}};
  auto built = acp::ProcSpec::with_profiles(c, paths, bad);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_FALSE(built->ephemeral);
  EXPECT_EQ(built->turns_dir, node.path() / "acp-turns");
  EXPECT_FALSE(fs::exists(node.path() / "acp-turns"));
  EXPECT_EQ(built->cwd, node.path() / "acp" / "a1");
  EXPECT_TRUE(fs::is_directory(node.path() / "acp" / "a1"));
  EXPECT_EQ(built->command, "codex-acp");
  EXPECT_EQ(built->args, c.args);
  EXPECT_EQ(built->env, c.env);
  EXPECT_FALSE(built->profile);
  EXPECT_EQ(built->permission, acp::client::Permission::deny);
  EXPECT_EQ(built->parallelism, 1u);
  EXPECT_EQ(built->timeouts, c.timeouts);
  // The command line's own runs are marked ephemeral.
  auto eph = acp::ProcSpec::with_profiles(c, paths.with_memory_only_turns(), {});
  ASSERT_TRUE(eph.ok());
  EXPECT_TRUE(eph->ephemeral);

  // With a profile: resolved and kept.
  auto p = agent("a2");
  p.auth_profile_id = "work";
  auto withp = acp::ProcSpec::with_profiles(p, paths, profiles());
  ASSERT_TRUE(withp.ok()) << withp.error();
  ASSERT_TRUE(withp->profile);
  EXPECT_EQ(withp->profile->provider, profile::Provider::codex);
  EXPECT_EQ(withp->auth_profile_id, "work");
}

TEST(AcpProcSpec, RefusesInOrderWithItsTexts) {
  testkit::TempDir node;
  testkit::TempDir work;
  Paths paths(node.path());
  const auto file = work.path() / "plain";
  std::ofstream(file) << "x";
  using Edit = std::function<void(acp::types::AcpAgentConfig&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  };
  const std::string missing = (work.path() / "missing").string();
  const std::vector<Case> cases = {
      {"unknown profile before a missing cwd",
       [&](auto& c) {
         c.auth_profile_id = "other";
         c.cwd = missing;
       },
       "auth_profile_unknown: no ACP profile 'other'"},
      {"incompatible profile",
       [](auto& c) {
         c.command = "npx";
         c.args = {"@agentclientprotocol/claude-agent-acp"};
         c.auth_profile_id = "work";
       },
       "auth_profile_incompatible: this profile requires the codex ACP adapter"},
      {"missing cwd", [&](auto& c) { c.cwd = missing; }, "working directory " + missing + " does not exist"},
      {"cwd is a file", [&](auto& c) { c.cwd = file.string(); }, "working directory " + file.string() + " does not exist"},
      {"bad permission word before bad parallelism",
       [](auto& c) {
         c.permission = "  Sometimes ";
         c.parallelism = 0;
       },
       "unknown permission policy 'sometimes' (expected deny | allow | ask)"},
      {"parallelism 0", [](auto& c) { c.parallelism = 0; }, "parallelism must be between 1 and 32, got 0"},
      {"parallelism 33", [](auto& c) { c.parallelism = 33; }, "parallelism must be between 1 and 32, got 33"},
      {"write 0", [](auto& c) { c.timeouts.write_timeout_secs = 0; },
       "timeouts.write_timeout_secs must be between 1 and 300, got 0"},
      {"idle before grace",
       [](auto& c) {
         c.timeouts.idle_timeout_secs = 86401;
         c.timeouts.cancel_grace_secs = 0;
       },
       "timeouts.idle_timeout_secs must be between 1 and 86400, got 86401"},
      {"hard 0", [](auto& c) { c.timeouts.hard_timeout_secs = 0; },
       "timeouts.hard_timeout_secs must be between 1 and 86400, got 0"},
      {"grace 301", [](auto& c) { c.timeouts.cancel_grace_secs = 301; },
       "timeouts.cancel_grace_secs must be between 1 and 300, got 301"},
      {"id that names no directory", [](auto& c) { c.id = ".."; }, "create acp dir: invalid name '..'"},
  };
  for (const auto& k : cases) {
    auto c = agent("bad");
    k.edit(c);
    auto built = acp::ProcSpec::with_profiles(c, paths, profiles());
    ASSERT_FALSE(built.ok()) << k.what;
    EXPECT_EQ(built.error(), k.error) << k.what;
  }
  // Accepted edges and spellings.
  const std::vector<std::pair<Edit, acp::client::Permission>> fine = {
      {[](auto& c) { c.permission = " ASK "; }, acp::client::Permission::ask},
      {[](auto& c) { c.permission = "ReJect"; }, acp::client::Permission::deny},
      {[](auto& c) {
         c.permission = "allow";
         c.parallelism = 32;
         c.timeouts.write_timeout_secs = 300;
       },
       acp::client::Permission::allow},
  };
  for (const auto& [edit, want] : fine) {
    auto c = agent("good");
    c.cwd = work.path().string();
    edit(c);
    auto built = acp::ProcSpec::with_profiles(c, paths, profiles());
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->permission, want);
  }
}

TEST(AcpProcSpec, EqualityAndDirectory) {
  testkit::TempDir node;
  Paths paths(node.path());
  auto c = agent("eq");
  auto a = acp::ProcSpec::with_profiles(c, paths, {});
  ASSERT_TRUE(a.ok());
  auto renamed = c;
  renamed.name = "Another name";
  renamed.enabled = false;
  EXPECT_TRUE(*a == *acp::ProcSpec::with_profiles(renamed, paths, {}));

  using Change = std::function<void(acp::ProcSpec&)>;
  const std::vector<std::pair<const char*, Change>> unequal = {
      {"one argument", [](auto& s) { s.args[1] = "y"; }},
      {"argument order", [](auto& s) { std::swap(s.args[0], s.args[1]); }},
      {"an env value", [](auto& s) { s.env["A"] = "9"; }},
      {"an env key", [](auto& s) { s.env["C"] = "3"; }},
      {"the cwd", [](auto& s) { s.cwd = s.cwd.parent_path(); }},
      {"the command", [](auto& s) { s.command = "other"; }},
      {"the permission", [](auto& s) { s.permission = acp::client::Permission::ask; }},
      {"the parallelism", [](auto& s) { s.parallelism = 2; }},
      {"a time-out", [](auto& s) { s.timeouts.cancel_grace_secs = 11; }},
      {"ephemeral", [](auto& s) { s.ephemeral = true; }},
      {"profile id", [](auto& s) { s.auth_profile_id = "work"; }},
      {"profile region",
       [](auto& s) { s.profile = profile::ResolvedProfile{profile::Provider::codex, "eu", "/p"}; }},
  };
  for (const auto& [what, change] : unequal) {
    auto b = *a;
    change(b);
    EXPECT_FALSE(*a == b) << what;
  }
  // Paths compare by component.
  auto b = *a;
  b.cwd = fs::path(a->cwd.string() + "/");
  EXPECT_TRUE(*a == b);
  b.cwd = fs::path(a->cwd.parent_path().string() + "//./" + a->cwd.filename().string());
  EXPECT_TRUE(*a == b);
  auto p1 = *a, p2 = *a;
  p1.profile = profile::ResolvedProfile{profile::Provider::codex, "eu", "/p/q"};
  p2.profile = profile::ResolvedProfile{profile::Provider::codex, "eu", "/p//q/"};
  EXPECT_TRUE(p1 == p2);
  p2.profile->region = "us";
  EXPECT_FALSE(p1 == p2);
  EXPECT_FALSE(acp::same_path("/a/bc", "/a/b"));
  EXPECT_FALSE(acp::same_path("a/b", "/a/b"));

  // The directory as text, invalid bytes replaced.
  auto odd = *a;
  odd.cwd = fs::path(std::string("/tmp/caf\xff" "e"));
  EXPECT_EQ(odd.directory(), "/tmp/caf\xEF\xBF\xBD" "e");
}

}  // namespace proc_spec_test
