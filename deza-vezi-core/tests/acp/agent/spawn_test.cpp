// The agent's command: environment precedence, the three marks and PATH read
// back from a real child's environment in /proc, keychain references from a
// private Secret Service, refusals before anything starts, and the login
// method names of an "initialize" answer.
#include <fstream>
#include <iterator>
#include <thread>

#include "acp/agent/spawn.hpp"
#include "acp/proc_spec.hpp"
#include "acp/types.hpp"
#include "proc/contain.hpp"
#include "proc/path.hpp"
#include "testkit/secret_service.hpp"

#include "../acp_test.hpp"

namespace agent_spawn_test {

namespace {

using namespace acp_test;
namespace acp = reda_vovu_zira::acp;
namespace spawn = reda_vovu_zira::acp::agent::spawn;

// The environment of a running process, from /proc.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    if (auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Starts `cmd` (a sleeping program) as a group leader and reads its environment.
std::map<std::string, std::string> run_and_read(proc::Command cmd) {
  asio::io_context io;
  auto child = proc::contain::spawn(io.get_executor(), cmd);
  if (!child.ok()) throw std::runtime_error(child.error());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  // The environment shows once the program has started.
  std::map<std::string, std::string> env;
  for (int i = 0; i < 2500 && !env.contains("DEZA_VEZI_ACP_AGENT"); ++i) {
    env = environ_of(child->pid());
    if (!env.contains("DEZA_VEZI_ACP_AGENT")) std::this_thread::sleep_for(2ms);
  }
  (void)child->kill(SIGKILL);
  return env;
}

acp::types::AcpAgentConfig sleeper(std::map<std::string, std::string> env = {}) {
  acp::types::AcpAgentConfig c;
  c.id = "marks";
  c.name = "Marks";
  c.command = "/bin/sleep";
  c.args = {"30"};
  c.env = std::move(env);
  return c;
}

acp::ProcSpec spec_in(const std::filesystem::path& cwd) {
  acp::ProcSpec s;
  s.cwd = cwd;
  return s;
}

// The command as a launch builds it: the agent's env resolved through the
// keychain `service`, then the rest.
reda_vovu_zira::Result<proc::Command> command_of(const acp::types::AcpAgentConfig& config, const acp::ProcSpec& spec,
                                                 std::string_view service, std::string_view source,
                                                 const std::optional<std::string>& path) {
  DV_TRY_ASSIGN(auto env, reda_vovu_zira::mcp::resolve_env(config.env, service));
  return spawn::build_command(config, spec, std::move(env), source, path);
}

TEST(AcpAgentCommand, MarksPathAndPrecedence) {
  testkit::TempDir tmp;
  // The node's own environment as children inherit it.
  struct Override {
    Override() {
      proc::env::set("DEZA_VEZI_TOKEN", "node-token");
      proc::env::set("DV_INHERITED", "yes");
    }
    ~Override() {
      proc::env::revert("DEZA_VEZI_TOKEN");
      proc::env::revert("DV_INHERITED");
    }
  } inherited;

  // The marks replace a configured value; the token is dropped; the runtime's
  // PATH is used; "Path" is only another variable.
  auto built = command_of(sleeper({{"DEZA_VEZI_ACP_AGENT", "impostor"}, {"Path", "/odd"}}), spec_in(tmp.path()),
                                    "deza-vezi", "cli", std::string("/chosen/bin:/usr/bin:/bin"));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->cwd, tmp.path());
  EXPECT_EQ(built->kill_on_drop, proc::KillOnDrop::child);
  auto env = run_and_read(std::move(*built));
  EXPECT_EQ(env["DEZA_VEZI_ACP_AGENT"], "marks");
  EXPECT_EQ(env["DEZA_VEZI_ACP_NODE_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["DEZA_VEZI_ACP_SOURCE"], "cli");
  EXPECT_EQ(env["PATH"], "/chosen/bin:/usr/bin:/bin");
  EXPECT_EQ(env["Path"], "/odd");
  EXPECT_EQ(env["DV_INHERITED"], "yes");
  EXPECT_FALSE(env.contains("DEZA_VEZI_TOKEN"));

  // A configured PATH wins over the runtime's; the agent's own token is kept.
  auto own = command_of(sleeper({{"PATH", "/usr/bin:/bin"}, {"DEZA_VEZI_TOKEN", "agent-token"}}),
                                  spec_in(tmp.path()), "deza-vezi", "zolt", std::string("/chosen/bin"));
  ASSERT_TRUE(own.ok());
  auto env2 = run_and_read(std::move(*own));
  EXPECT_EQ(env2["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env2["DEZA_VEZI_TOKEN"], "agent-token");
  EXPECT_EQ(env2["DEZA_VEZI_ACP_SOURCE"], "zolt");

  // No PATH chosen and none configured: the augmented PATH.
  auto plain = command_of(sleeper(), spec_in(tmp.path()), "deza-vezi", "cli", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->env.at("PATH"), reda_vovu_zira::proc::augmented_path());
}

TEST(AcpAgentCommand, KeychainReferences) {
  testkit::TempDir tmp;
  // Refused before anything is read or started.
  auto refused = command_of(sleeper({{"KEY", "keyring://other.key"}}), spec_in(tmp.path()), "deza-vezi",
                                      "cli", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to read non-tool keychain key: other.key");

  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  testkit::SecretServiceBus bus;
  testkit::EnvGuard guard;
  guard.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const std::string service = "deza-vezi-agent-test";
  ASSERT_EQ(bus.secret_tool({"store", "--label=t", "service", service, "username", "tool_secret.agent"}, "s3cret").status,
            0);
  auto built = command_of(sleeper({{"API_KEY", "keyring://tool_secret.agent"}}), spec_in(tmp.path()), service,
                                    "cli", std::nullopt);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(run_and_read(std::move(*built))["API_KEY"], "s3cret");
  auto absent = command_of(sleeper({{"API_KEY", "keyring://tool_secret.none"}}), spec_in(tmp.path()),
                                     service, "cli", std::nullopt);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "secret not in keychain: tool_secret.none");
}

TEST(AcpAgentCommand, ProfileConflictRefusedFirst) {
  testkit::TempDir tmp;
  auto spec = spec_in(tmp.path());
  spec.profile = acp::profile::ResolvedProfile{acp::profile::provider::Provider::claude, std::nullopt,
                                               tmp.path() / "profile"};
  auto conflict = command_of(sleeper({{"ANTHROPIC_API_KEY", "k"}}), spec, "deza-vezi", "cli", std::nullopt);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().rfind("auth_profile_conflict: remove ANTHROPIC_API_KEY", 0), 0u) << conflict.error();
}

// Under a profile, the tool's home variables point at the profile's
// directory in the running agent's environment, whatever the node inherited.
TEST(AcpAgentCommand, ProfileHomeReachesTheAgent) {
  testkit::TempDir tmp;
  using acp::profile::provider::Provider;
  struct Case {
    Provider provider;
    std::vector<std::string> variables;
    std::string settings;  // the profile's config.toml, when the tool needs one
  };
  const std::vector<Case> cases = {
      {Provider::claude, {"CLAUDE_CONFIG_DIR"}, ""},
      {Provider::codex, {"CODEX_HOME"}, "cli_auth_credentials_store = \"file\"\n"},
      {Provider::kimi, {"KIMI_CODE_HOME", "KIMI_SHARE_DIR"}, ""},
  };
  for (const auto& c : cases) {
    const auto home = tmp.path() / ("profile-" + std::to_string(static_cast<int>(c.provider)));
    std::filesystem::create_directories(home);
    if (!c.settings.empty()) testkit::write_file(home / "config.toml", c.settings);
    auto spec = spec_in(tmp.path());
    spec.profile = acp::profile::ResolvedProfile{c.provider, std::nullopt, home};
    auto built = command_of(sleeper(), spec, "deza-vezi", "cli", std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error();
    auto env = run_and_read(std::move(*built));
    for (const auto& var : c.variables) EXPECT_EQ(env[var], home.string()) << var;
  }
}

TEST(AcpAgentCommand, AuthMethodNames) {
  EXPECT_EQ(spawn::auth_method_names(Json::parse(
                R"([{"id":"a","name":"Log in with a browser"},{"id":"key"},{"description":"x"},{"name":5,"id":"s"},{"id":7},{"name":""},"odd"])")),
            (std::vector<std::string>{"Log in with a browser", "key", "unnamed", "unnamed", "unnamed", ""}));
  EXPECT_TRUE(spawn::auth_method_names(Json::array()).empty());
}

}  // namespace

}  // namespace agent_spawn_test
