/*
 * Tests the provider table and profile resolution: the text and JSON forms of Provider, each
 * backend record's home variables, login commands, regions and hooks, which agent commands count
 * as compatible adapters, how configure_command writes a child's environment, and how resolve
 * turns an agent's auth_profile_id and the profile list into a ResolvedProfile or an error. agent
 * builds an AcpAgentConfig with a fixed id, and NodeEnv sets process-wide overrides through
 * proc::env for the length of one scope. The resolve tests use temporary node directories and
 * check both the error text and which directories were or were not created.
 */
#include "acp/profile/provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/profile/probe/probe.hpp"
#include "acp/profile/resolve.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace provider_test {

namespace {
namespace profile_provider_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace provider = profile::provider;
using profile::Profile;
using profile::ResolvedProfile;
using provider::Provider;
using reda_vovu_zira::acp::types::AcpAgentConfig;
using reda_vovu_zira::json::Json;

// Two distinct valid storage identities of 32 lowercase hex characters.
const std::string kS1 = "0123456789abcdef0123456789abcdef";
const std::string kS2 = "fedcba9876543210fedcba9876543210";

// Every agent gets id "agent-1", which the resolve tests expect as the default working directory's
// name under node/acp.
AcpAgentConfig agent(std::string command, std::vector<std::string> args = {}, std::optional<std::string> profile_id = {}) {
  AcpAgentConfig a;
  a.id = "agent-1";
  a.name = "Agent";
  a.command = std::move(command);
  a.args = std::move(args);
  a.auth_profile_id = std::move(profile_id);
  return a;
}

// Variables set on the node for one test, as the program's own overrides
// (what children inherit); reverted afterwards.
class NodeEnv {
 public:
  // The name is recorded so the destructor reverts it when the owning scope ends, as in the
  // CODEX_HOME block of RefusalsInTheirOrder.
  void set(const std::string& name, const std::string& value) {
    reda_vovu_zira::proc::env::set(name, value);
    names_.push_back(name);
  }
  ~NodeEnv() {
    for (const auto& n : names_) reda_vovu_zira::proc::env::revert(n);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace profile_provider_test
}  // namespace

using namespace profile_provider_test;

TEST(AcpProvider, TextFormsAndJson) {
  // Round trip for each provider in kAll: text through from_str, to_json through from_json, and
  // the backend's name must equal the text.
  for (Provider p : provider::kAll) {
    EXPECT_EQ(*provider::from_str(provider::text(p)), p);
    EXPECT_EQ(provider::to_json(p), Json(std::string(provider::text(p))));
    EXPECT_EQ(*provider::from_json(provider::to_json(p)), p);
    EXPECT_EQ(provider::backend(p).name, provider::text(p));
  }
  EXPECT_EQ(provider::text(Provider::codex), "codex");
  // Parsing is exact: upper case, empty, unknown and trailing-space names all fail with the same
  // message.
  for (const char* bad : {"Claude", "", "gemini", "kimi "})
    EXPECT_EQ(provider::from_str(bad).error(), "unsupported ACP profile provider") << bad;
  // from_json tells a string with an unknown variant apart from a value that is not a string, with
  // different messages.
  EXPECT_EQ(provider::from_json(Json("CODEX")).error(), "unknown variant `CODEX`, expected one of `claude`, `codex`, `kimi`");
  EXPECT_EQ(provider::from_json(Json(3)).error(), "invalid type: integer `3`, expected enum Provider");
}

TEST(AcpProvider, BackendRecords) {
  const auto& claude = provider::backend(Provider::claude);
  const auto& codex = provider::backend(Provider::codex);
  const auto& kimi = provider::backend(Provider::kimi);
  // These are the variables configure_command points at the profile directory; kimi's two are both
  // set to it, as ConfigureCommandSetsHomeThenRegion checks.
  EXPECT_EQ(std::vector<std::string_view>(claude.home_variables.begin(), claude.home_variables.end()),
            std::vector<std::string_view>{"CLAUDE_CONFIG_DIR"});
  EXPECT_EQ(std::vector<std::string_view>(codex.home_variables.begin(), codex.home_variables.end()),
            std::vector<std::string_view>{"CODEX_HOME"});
  EXPECT_EQ(std::vector<std::string_view>(kimi.home_variables.begin(), kimi.home_variables.end()),
            (std::vector<std::string_view>{"KIMI_CODE_HOME", "KIMI_SHARE_DIR"}));
  EXPECT_EQ(claude.login_command, "claude auth login");
  EXPECT_EQ(codex.login_command, "codex -c 'cli_auth_credentials_store=\"file\"' login");
  EXPECT_EQ(kimi.login_command, "kimi login");
  // Only kimi has regions, in the order global then mainland-cn;
  // ConfigureCommandSetsHomeThenRegion indexes them by this order, and region 1 carries its own
  // login command.
  EXPECT_TRUE(claude.regions.empty() && codex.regions.empty());
  ASSERT_EQ(kimi.regions.size(), 2u);
  EXPECT_EQ(kimi.regions[0].id, "global");
  EXPECT_EQ(kimi.regions[1].id, "mainland-cn");
  EXPECT_TRUE(kimi.regions[0].label.ends_with(" (Global)"));
  EXPECT_TRUE(kimi.regions[1].label.ends_with(" (Mainland China)"));
  EXPECT_EQ(kimi.regions[1].login_command, "kimi login --region mainland-cn");
  // Each region sets exactly two variables, an OAuth host and a base URL, checked by shape only;
  // the two regions must differ in base URL.
  for (const auto& r : kimi.regions) {
    ASSERT_EQ(r.environment.size(), 2u);
    EXPECT_EQ(r.environment[0].name, "KIMI_CODE_OAUTH_HOST");
    EXPECT_TRUE(r.environment[0].value.starts_with("https://"));
    EXPECT_EQ(r.environment[1].name, "KIMI_CODE_BASE_URL");
    EXPECT_TRUE(r.environment[1].value.starts_with("https://") && r.environment[1].value.ends_with("/coding/v1"));
  }
  EXPECT_NE(kimi.regions[0].environment[1].value, kimi.regions[1].environment[1].value);
  // Only claude has a quota probe, and only its turns report windows.
  ASSERT_NE(claude.status, nullptr);
  ASSERT_NE(claude.quota, nullptr);
  EXPECT_NE(claude.quota->turn_window, nullptr);
  EXPECT_EQ(provider::backend(Provider::codex).quota, nullptr);
  EXPECT_EQ(provider::backend(Provider::kimi).quota, nullptr);
  // Claude's and kimi's hooks accept everything.
  const std::vector<std::string> anything = {"--config", "-c", "x"};
  EXPECT_TRUE(claude.check_args(anything).ok());
  EXPECT_TRUE(claude.prepare_directory("/nonexistent").ok());
  EXPECT_TRUE(kimi.prepare_directory("/nonexistent").ok());
}

TEST(AcpProvider, CompatibleAdapters) {
  struct Case {
    Provider p;
    AcpAgentConfig a;
    bool ok;
  };
  // Claude adapters match by the scoped package name, with or without an @version suffix, after
  // npx, bunx or pnpx (path or .cmd allowed), or as the claude-agent-acp executable (path or .exe
  // allowed); an unscoped name, a longer name, another scope, a node_modules path, yarn or an
  // empty command fail. Kimi needs "acp" as the first argument, and the command's base name must
  // be exactly kimi.
  const std::vector<Case> cases = {
      {Provider::claude, agent("npx", {"-y", "--quiet", "@agentclientprotocol/claude-agent-acp"}), true},
      {Provider::claude, agent("npx", {"@agentclientprotocol/claude-agent-acp@0.4.1"}), true},
      {Provider::claude, agent("/usr/local/bin/bunx", {"@agentclientprotocol/claude-agent-acp@latest"}), true},
      {Provider::claude, agent("pnpx.cmd", {"@agentclientprotocol/claude-agent-acp"}), true},
      {Provider::claude, agent("/opt/tools/claude-agent-acp", {}), true},
      {Provider::claude, agent("claude-agent-acp.exe", {}), true},
      {Provider::claude, agent("npx", {"claude-agent-acp"}), false},
      {Provider::claude, agent("npx", {"@agentclientprotocol/claude-agent-acpx"}), false},
      {Provider::claude, agent("npx", {"@other/claude-agent-acp"}), false},
      {Provider::claude, agent("node", {"node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js"}), false},
      {Provider::claude, agent("yarn", {"@agentclientprotocol/claude-agent-acp"}), false},
      {Provider::claude, agent("", {"@agentclientprotocol/claude-agent-acp"}), false},
      {Provider::codex, agent("npx", {"@agentclientprotocol/codex-acp@1.2.3"}), true},
      {Provider::codex, agent("codex-acp", {}), true},
      {Provider::codex, agent("npx", {"@agentclientprotocol/claude-agent-acp"}), false},
      {Provider::kimi, agent("kimi", {"acp"}), true},
      {Provider::kimi, agent("kimi", {"acp", "--verbose"}), true},
      {Provider::kimi, agent("/home/u/.local/bin/kimi", {"acp"}), true},
      {Provider::kimi, agent("kimi", {}), false},
      {Provider::kimi, agent("kimi", {"--verbose", "acp"}), false},
      {Provider::kimi, agent("kimi-cli", {"acp"}), false},
  };
  // The index and command are streamed so a failing row can be found in the table.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(provider::compatible(cases[i].p, cases[i].a), cases[i].ok) << i << " " << cases[i].a.command;
}

TEST(AcpProvider, ConfigureCommandSetsHomeThenRegion) {
  // The command starts with a stale KIMI_CODE_HOME and an unrelated variable; afterwards both home
  // variables hold the directory, the two mainland-cn variables are added and OTHER is untouched,
  // giving 5 entries.
  reda_vovu_zira::proc::Command cmd("kimi", {"acp"});
  cmd.env["KIMI_CODE_HOME"] = "/old";
  cmd.env["OTHER"] = "kept";
  ASSERT_TRUE(provider::configure_command(Provider::kimi, cmd, "/p/dir", std::string("mainland-cn")).ok());
  EXPECT_EQ(cmd.env.at("KIMI_CODE_HOME"), "/p/dir");
  EXPECT_EQ(cmd.env.at("KIMI_SHARE_DIR"), "/p/dir");
  EXPECT_EQ(cmd.env.at("KIMI_CODE_OAUTH_HOST"), provider::backend(Provider::kimi).regions[1].environment[0].value);
  EXPECT_EQ(cmd.env.at("KIMI_CODE_BASE_URL"), provider::backend(Provider::kimi).regions[1].environment[1].value);
  EXPECT_EQ(cmd.env.at("OTHER"), "kept");
  EXPECT_EQ(cmd.env.size(), 5u);

  reda_vovu_zira::proc::Command plain("kimi");
  // With no region, only the two home variables are written.
  ASSERT_TRUE(provider::configure_command(Provider::kimi, plain, "/d", std::nullopt).ok());
  EXPECT_EQ(plain.env.size(), 2u);

  reda_vovu_zira::proc::Command claude("npx");
  // A region on claude is refused before anything is written, so env stays empty; the next call
  // without a region then sets CLAUDE_CONFIG_DIR.
  EXPECT_EQ(provider::configure_command(Provider::claude, claude, "/d", std::string("global")).error(),
            "auth_profile_invalid: unsupported region for this provider");
  EXPECT_TRUE(claude.env.empty());
  ASSERT_TRUE(provider::configure_command(Provider::claude, claude, "/d", std::nullopt).ok());
  EXPECT_EQ(claude.env.at("CLAUDE_CONFIG_DIR"), "/d");
}

TEST(AcpProfileResolve, FreshNodeCreatesTheDirectoriesItNeeds) {
  testkit::TempDir node;
  reda_vovu_zira::host::Paths paths(node.path());
  const std::vector<Profile> profiles = {{"work", "Work", Provider::claude, std::nullopt, kS1},
                                         {"cx", "Codex", Provider::codex, std::nullopt, kS2}};
  // On an empty node, resolve creates the profile's storage directory and, for an agent without
  // cwd, node/acp/<agent id>; the result holds the canonical storage path.
  auto a = agent("npx", {"@agentclientprotocol/claude-agent-acp"}, "work");
  auto r = profile::resolve(a, profiles, paths);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (ResolvedProfile{Provider::claude, std::nullopt, fs::canonical(node / "acp-profiles" / kS1)}));
  EXPECT_TRUE(fs::is_directory(node / "acp" / "agent-1"));  // the default working directory

  // A codex agent with its own working directory: the settings file appears, no default directory.
  testkit::TempDir work;
  // Setting cwd means no default working directory is made; codex's storage directory gets its
  // config.toml.
  auto c = agent("codex-acp", {"--model", "o3"}, "cx");
  c.id = "agent-2";
  c.cwd = work.path().string();
  auto rc = profile::resolve(c, profiles, paths);
  ASSERT_TRUE(rc.ok()) << rc.error();
  EXPECT_EQ(testkit::read_file((*rc)->directory / "config.toml"), "cli_auth_credentials_store = \"file\"\n");
  EXPECT_FALSE(fs::exists(node / "acp" / "agent-2"));
}

// Each call below differs from a good setup in one thing, so each text names one check. The list
// is validated as a whole: "bad" fails the call even though the agent names "work".
TEST(AcpProfileResolve, RefusalsInTheirOrder) {
  testkit::TempDir node;
  reda_vovu_zira::host::Paths paths(node.path());
  const Profile good{"work", "Work", Provider::codex, std::nullopt, kS1};
  const Profile bad{"bad", "Bad", Provider::claude, std::string("global"), kS2};
  auto codex = agent("codex-acp", {}, "work");

  // No profile named: nothing checked, even with an invalid list.
  auto none = profile::resolve(agent("codex-acp"), std::vector<Profile>{bad}, paths);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::is_empty(node.path()));

  EXPECT_EQ(profile::resolve(codex, std::vector<Profile>{good, bad}, paths).error(),
            "auth_profile_invalid: unsupported region for this provider");
  // Lookup is by exact id: "Work" does not find "work".
  EXPECT_EQ(profile::resolve(agent("codex-acp", {}, "Work"), std::vector<Profile>{good}, paths).error(),
            "auth_profile_unknown: no ACP profile 'Work'");
  EXPECT_EQ(profile::resolve(agent("npx", {"@agentclientprotocol/claude-agent-acp"}, "work"), std::vector<Profile>{good}, paths)
                .error(),
            "auth_profile_incompatible: this profile requires the codex ACP adapter");
  // Both the agent's own env and the node's overrides are searched for variables that would
  // compete with the profile.
  auto with_env = codex;
  with_env.env["OPENAI_API_KEY"] = "sk-test";
  EXPECT_EQ(profile::resolve(with_env, std::vector<Profile>{good}, paths).error(),
            "auth_profile_conflict: remove OPENAI_API_KEY to use an ACP profile");
  {
    NodeEnv env;
    env.set("CODEX_HOME", "/somewhere/else");
    EXPECT_EQ(profile::resolve(codex, std::vector<Profile>{good}, paths).error(),
              "auth_profile_conflict: remove CODEX_HOME to use an ACP profile");
  }
  auto with_args = codex;
  // Codex adapter "-c" overrides are refused in favour of the profile's settings.
  with_args.args = {"-c", "model_provider=x"};
  EXPECT_EQ(profile::resolve(with_args, std::vector<Profile>{good}, paths).error(),
            "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides");
  // Nothing was created by the refusals before the directory step.
  EXPECT_TRUE(fs::is_empty(node.path()));

  // The settings check runs last, against the working directory.
  testkit::TempDir work;
  // The settings file sits above cwd (work/a/.codex while cwd is work/a/b, which is never
  // created), and it is still found and refused.
  fs::create_directories(work / "a" / ".codex");
  testkit::write_file(work / "a" / ".codex" / "config.toml", "model_provider = \"ollama\"\n");
  auto deep = codex;
  deep.cwd = (work / "a" / "b").string();
  EXPECT_EQ(profile::resolve(deep, std::vector<Profile>{good}, paths).error(),
            "auth_profile_conflict: remove model_provider override from Codex settings");
  EXPECT_TRUE(fs::is_directory(node / "acp-profiles" / kS1));  // the storage directory stays

  // An agent id that cannot name a directory.
  auto odd = codex;
  // ".." cannot name a directory under node/acp, and the error quotes the agent id.
  odd.id = "..";
  EXPECT_EQ(profile::resolve(odd, std::vector<Profile>{good}, paths).error(), "create acp dir: invalid name '..'");
}

// ResolvedProfile equality covers provider, region and directory but not the display name, so a
// rename compares equal while a region change does not.
TEST(AcpProfileResolve, EqualityIgnoresRenamesNotRegions) {
  testkit::TempDir node;
  reda_vovu_zira::host::Paths paths(node.path());
  Profile p{"home", "Home", Provider::kimi, std::string("global"), kS1};
  auto a = agent("kimi", {"acp"}, "home");
  auto before = profile::resolve(a, std::vector<Profile>{p}, paths);
  ASSERT_TRUE(before.ok()) << before.error();
  p.name = "Renamed";
  auto renamed = profile::resolve(a, std::vector<Profile>{p}, paths);
  EXPECT_EQ(**before, **renamed);
  p.region = "mainland-cn";
  auto moved = profile::resolve(a, std::vector<Profile>{p}, paths);
  EXPECT_NE(**before, **moved);
  // Paths compare by component.
  ResolvedProfile x{Provider::kimi, std::nullopt, "/a/b"}, y{Provider::kimi, std::nullopt, "/a//b"};
  EXPECT_EQ(x, y);
  y.region = "global";
  EXPECT_NE(x, y);
}

}  // namespace provider_test
