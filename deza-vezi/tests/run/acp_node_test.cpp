// ACP agents through a real `deza-vezi run` against the local test service:
// orphans of an earlier node killed at start-up, configured agents started,
// their rows in status.json and the `acp` capability of the presence query,
// edits of config.toml (add, change, disable, remove) taking effect, a refused
// token and the shutdown stopping every agent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "node_support.hpp"

namespace acp_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";
// The nodes of this file sweep only the orphans made here, and the nodes of
// tests running beside them leave those alone.
const std::string kScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-node-test-" + std::to_string(::getpid());

std::string agent_toml(const std::string& id, const fs::path& cwd, const std::string& env = {}, bool enabled = true) {
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Agent " + id + "\"\ncommand = \"node\"\nargs = [\"" +
         (testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs").string() + "\"]\ncwd = \"" +
         cwd.string() + "\"\nenv = {" + env + "}\nenabled = " + (enabled ? "true" : "false") + "\n";
}

std::optional<json::Json> row(const Profile& profile, const std::string& id) {
  auto s = profile.status();
  if (!s || !(*s).contains("acp_agents") || !(*s)["acp_agents"].is_array()) return std::nullopt;
  for (const auto& r : (*s)["acp_agents"])
    if (r.value("id", "") == id) return r;
  return std::nullopt;
}

bool running_row(const Profile& profile, const std::string& id) {
  auto r = row(profile, id);
  return r && r->value("running", false);
}

// A marked `sleep` as an agent left behind by a node that is gone; reaped when dropped.
class Orphan {
 public:
  Orphan() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DEZA_VEZI_ACP_AGENT=left-behind",
                                    "DEZA_VEZI_ACP_NODE_PID=4000000000", std::string(kScope)};
    pid_ = testkit::spawn_logged({"/bin/sleep", "60"}, env, dir_ / "orphan.log");
  }
  ~Orphan() {
    if (pid_ <= 0) return;  // never kill(-1): that would signal every process we may signal
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }
  // Killed: a zombie we have yet to reap.
  bool killed() const { return !process_alive(pid_); }

 private:
  testkit::TempDir dir_;
  pid_t pid_ = -1;
};

std::optional<testkit::Connection> wait_serving(Service& service, std::size_t index = 0) {
  auto conn = service.wait_connection(index, kStateLimit);
  if (!conn) return std::nullopt;
  if (!service.wait_action(conn->id, "ping", 0, kStateLimit)) return std::nullopt;
  return conn;
}

TEST(AcpNode, SweepsStartsReportsFollowsEditsAndStops) {
  Service service;
  testkit::TempDir work;
  Orphan orphan;
  ASSERT_GT(orphan.pid(), 0);
  // The sweep knows the orphan by the mark in its environment, which it has
  // once it runs `sleep`.
  ASSERT_TRUE(eventually([&] {
    return testkit::read_file("/proc/" + std::to_string(orphan.pid()) + "/cmdline").rfind("/bin/sleep", 0) == 0;
  }));
  Profile profile(service, "acp_session_idle_minutes = 0\n" + agent_toml("one", work.path()));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});

  auto conn = wait_serving(service);
  ASSERT_TRUE(conn) << node.log();
  // Start-up: the sweep before the first reconciliation.
  ASSERT_TRUE(node.wait_log("deza-vezi running.")) << node.log();
  const auto log = node.log();
  const auto swept = log.find("orphaned agent(s) from a previous run");
  // A release program started by a test running beside this one sweeps every
  // scope, so it may have taken the orphan first; then only its end is ours to see.
  if (swept != std::string::npos || !orphan.killed()) {
    ASSERT_NE(swept, std::string::npos) << log;
    EXPECT_LT(swept, log.find("acp: started agent 'Agent one' generation 1")) << log;
    EXPECT_NE(log.find("acp: killing an orphaned 'left-behind' agent (pid " + std::to_string(orphan.pid())),
              std::string::npos);
  }
  EXPECT_TRUE(orphan.killed());
  // The agent runs: the capability, and its row in status.json.
  EXPECT_EQ(service.handshakes().at(conn->handshake_seq).query_param("acp_capable"), "true") << log;
  ASSERT_TRUE(eventually([&] { return running_row(profile, "one"); })) << node.log();
  EXPECT_EQ((*row(profile, "one"))["generation"], 1);

  // Added and changed agents take effect.
  profile.replace_config("acp_session_idle_minutes = 0\n" + agent_toml("one", work.path(), "V = \"2\"") +
                             agent_toml("two", work.path()),
                         std::time(nullptr) + 1000);
  ASSERT_TRUE(eventually([&] { return running_row(profile, "two"); })) << node.log();
  ASSERT_TRUE(eventually([&] {
    auto r = row(profile, "one");
    return r && r->value("running", false) && (*r)["generation"] != 1;
  })) << node.log();

  // A misconfigured agent: its row carries the error, the others run on.
  profile.replace_config("acp_session_idle_minutes = 0\n" + agent_toml("one", work.path() / "missing") +
                             agent_toml("two", work.path()),
                         std::time(nullptr) + 2000);
  ASSERT_TRUE(eventually([&] {
    auto r = row(profile, "one");
    return r && !r->value("running", true) && r->value("error", "").find("does not exist") != std::string::npos;
  })) << node.log();
  EXPECT_NE(node.log().find("acp: agent 'Agent one' is misconfigured: working directory"), std::string::npos);
  EXPECT_TRUE(running_row(profile, "two"));
  EXPECT_EQ(agents_launched_by(node.pid()).size(), 1u);

  // Disabled and removed: both rows go, and with them the capability.
  profile.replace_config("acp_session_idle_minutes = 0\n" + agent_toml("two", work.path(), "", false),
                         std::time(nullptr) + 3000);
  ASSERT_TRUE(eventually([&] {
    auto s = profile.status();
    return s && (*s)["acp_agents"].is_array() && (*s)["acp_agents"].empty();
  })) << node.log();
  auto relink = wait_serving(service, 1);
  ASSERT_TRUE(relink) << node.log();
  EXPECT_EQ(service.handshakes().at(relink->handshake_seq).query_param("acp_capable"), "false");

  // Enabled again, then the node stops: its agent goes with it.
  profile.replace_config("acp_session_idle_minutes = 0\n" + agent_toml("two", work.path()), std::time(nullptr) + 4000);
  ASSERT_TRUE(eventually([&] { return running_row(profile, "two"); })) << node.log();
  const auto started = node.log().rfind("acp: started agent 'Agent two' generation ");
  ASSERT_NE(started, std::string::npos);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  EXPECT_TRUE(agents_launched_by(node.pid()).empty()) << "no agent of the node outlives it";
}

TEST(AcpNode, ARefusedTokenStopsTheAgents) {
  Service service;
  testkit::TempDir work;
  Profile profile(service, agent_toml("refused", work.path()));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});
  auto conn = wait_serving(service);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(eventually([&] { return running_row(profile, "refused"); })) << node.log();
  EXPECT_EQ(agents_launched_by(node.pid()).size(), 1u);
  service.refuse(401);
  service.drop(conn->id);
  ASSERT_TRUE(node.wait_log("the token is no longer accepted")) << node.log();
  EXPECT_TRUE(eventually([&] { return agents_launched_by(node.pid()).empty(); })) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace acp_node_test
