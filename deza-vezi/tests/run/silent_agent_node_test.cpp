// ACP agents that never answer `initialize` never hold a real `deza-vezi run`
// hostage: at start-up the presence link opens while their launches go on
// (their rows read "starting"); a stop signal during those launches, or
// during a reconciliation that an edit started, ends the node within seconds
// with every agent's process group gone and status.json stopped. An agent
// that fails to start is withdrawn from the link once its launch has ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "node_support.hpp"

namespace silent_agent_node_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";
// The nodes of this file sweep only what is left behind here.
const std::string kScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=silent-agent-node-test-" + std::to_string(::getpid());

// An agent that never reads its input nor answers: two sleeps in its group,
// the leader and one beside it.
std::string silent_agent(const std::string& id, const fs::path& cwd) {
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Silent " + id +
         "\"\ncommand = \"sh\"\nargs = [\"-c\", \"sleep 1000 & exec sleep 1000\"]\ncwd = \"" + cwd.string() +
         "\"\nenabled = true\n";
}

// An agent whose process ends before it answers.
std::string failing_agent(const std::string& id, const fs::path& cwd) {
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Failing " + id +
         "\"\ncommand = \"sh\"\nargs = [\"-c\", \"exit 3\"]\ncwd = \"" + cwd.string() + "\"\nenabled = true\n";
}

std::optional<json::Json> agent_row(const Profile& profile, const std::string& id) {
  auto s = profile.status();
  if (!s || !s->contains("acp_agents") || !(*s)["acp_agents"].is_array()) return std::nullopt;
  for (const auto& r : (*s)["acp_agents"])
    if (r.value("id", "") == id) return r;
  return std::nullopt;
}

bool row_reads(const Profile& profile, const std::string& id, const std::string& text) {
  auto r = agent_row(profile, id);
  return r && !r->value("running", true) && (*r)["error"].is_string() && (*r)["error"] == text;
}

bool stopped_cleanly(const json::Json& s) { return !s.value("running", true) && s.value("ws", "") == "closed"; }

struct Elapsed {
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::milliseconds operator()() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
};

// A stopped node leaves nothing behind: exit status 0, status.json stopped,
// no agent it launched alive and no member of the agents' groups.
void expect_clean_exit(Node& node, const Profile& profile, const std::vector<pid_t>& agents, int sig) {
  Elapsed since;
  node.signal(sig);
  // An agent's `initialize` lasts two minutes; the stop does not wait for it.
  EXPECT_EQ(node.wait_exit(60s), 0) << node.log();
  EXPECT_LT(since(), 30s) << "the stop waited for an agent\n" << node.log();
  const std::string log = node.log();
  EXPECT_NE(log.find("shutting down…"), std::string::npos) << log;
  EXPECT_NE(log.find("abandoned — the node is stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to start"), std::string::npos) << log;
  EXPECT_TRUE(profile.status_is(stopped_cleanly)) << testkit::read_file(profile / "status.json");
  EXPECT_TRUE(eventually([&] { return agents_launched_by(node.pid()).empty(); })) << "an agent outlived the node";
  for (pid_t leader : agents)
    EXPECT_TRUE(eventually([&] { return testkit::live_group_members(leader).empty(); }))
        << "the group of agent " << leader << " outlived the node";
}

// Two silent agents at start-up: the link opens while the first still waits
// for its answer, both rows read "starting", and each stop signal ends the
// node at once.
TEST(SilentAgentNode, TheLinkOpensAndASignalEndsTheNodeDuringTheFirstLaunches) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Service service;
    testkit::TempDir work;
    Profile profile(service, silent_agent("mute-1", work.path()) + silent_agent("mute-2", work.path()));
    profile.store_token(kToken, "stamp-1");
    Node node(profile, {std::string(kScope)});

    // Long before the first launch could give up (two minutes), the node serves.
    auto conn = service.wait_connection(0, 60s);
    ASSERT_TRUE(conn) << node.log();
    ASSERT_TRUE(node.wait_log("deza-vezi running.", 1, 60s)) << node.log();
    ASSERT_TRUE(eventually([&] { return !agents_launched_by(node.pid()).empty(); })) << node.log();
    EXPECT_TRUE(eventually([&] { return row_reads(profile, "mute-1", "starting") && row_reads(profile, "mute-2", "starting"); },
                           60s))
        << testkit::read_file(profile / "status.json");
    EXPECT_EQ(node.log().find("acp: started agent"), std::string::npos) << node.log();
    const auto agents = agents_launched_by(node.pid());
    ASSERT_FALSE(agents.empty());

    expect_clean_exit(node, profile, agents, sig);
    // The second agent was never launched.
    EXPECT_EQ(node.log().find("Silent mute-2' abandoned"), std::string::npos) << node.log();
  }
}

// An edit that swaps in a silent agent holds the reconciliation it starts;
// SIGTERM during it is acted on at once.
TEST(SilentAgentNode, ASignalEndsTheNodeDuringTheLaunchOfAnEdit) {
  Service service;
  testkit::TempDir work;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});
  ASSERT_TRUE(service.wait_connection(0, 60s)) << node.log();
  ASSERT_TRUE(node.wait_log("deza-vezi running.", 1, 60s)) << node.log();

  profile.replace_config(silent_agent("mute", work.path()), std::time(nullptr) + 1000);
  ASSERT_TRUE(node.wait_log("config changed — reconciling", 1, 60s)) << node.log();
  ASSERT_TRUE(eventually([&] { return !agents_launched_by(node.pid()).empty(); })) << node.log();
  const auto agents = agents_launched_by(node.pid());

  expect_clean_exit(node, profile, agents, SIGTERM);
}

// The link opened while an agent was starting; once its launch has failed the
// link is replaced with one that offers no agent, and its row tells why.
TEST(SilentAgentNode, AnAgentThatFailsToStartIsWithdrawnFromTheLink) {
  Service service;
  testkit::TempDir work;
  Profile profile(service, failing_agent("gone", work.path()));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});
  ASSERT_TRUE(service.wait_connection(0, 60s)) << node.log();

  auto without_agents = service.wait_handshake(
      [](const testkit::Handshake& h) { return h.accepted() && h.query_param("acp_capable") == "false"; }, 0, 60s);
  ASSERT_TRUE(without_agents) << node.log();
  EXPECT_EQ(without_agents->query_param("acp_manageable"), "true");
  ASSERT_TRUE(eventually(
      [&] {
        auto r = agent_row(profile, "gone");
        return r && !r->value("running", true) && (*r)["error"].is_string() && (*r)["error"] != "starting";
      },
      60s))
      << testkit::read_file(profile / "status.json");
  EXPECT_NE(node.log().find("acp: agent 'Failing gone' failed to start"), std::string::npos) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(60s), 0) << node.log();
}

}  // namespace

}  // namespace silent_agent_node_test
