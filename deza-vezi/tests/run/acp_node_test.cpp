// ACP agents through a real `deza-vezi run` against the local test service:
// orphans of an earlier node killed at start-up, configured agents started,
// their rows in status.json and the `acp` capability of the presence query,
// the state `acp list` and `status --json` show while a launch is in
// progress (and for a misconfigured agent meanwhile), edits of config.toml
// (add, change, disable, remove) taking effect, a refused token and the
// shutdown stopping every agent.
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

// `deza-vezi ARGS...` on the profile, as a person runs it beside the node.
testkit::RunResult run_cli(const Profile& profile, std::vector<std::string> args) {
  args.insert(args.begin(), testkit::program_path());
  testkit::RunOptions o;
  o.env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "HOME=" + profile.dir().string()};
  o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
  o.timeout_ms = 120000;
  return testkit::run(args, o);
}

// The state column of the enabled agent `id` in `acp list`.
std::string listed_state(const Profile& profile, const std::string& id) {
  auto r = run_cli(profile, {"acp", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = "[on ] " + id + ' ';
  const auto at = r.out.find(head);
  if (at == std::string::npos) return "(not listed)\n" + r.out;
  std::string state = r.out.substr(at + 25, 12);
  state.erase(state.find_last_not_of(' ') + 1);
  return state;
}

// The "state" of the agent `id` in `status --json` ("null" when it has none).
std::string reported_state(const Profile& profile, const std::string& id) {
  auto r = run_cli(profile, {"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  if (!doc.ok()) return "(no document)\n" + r.out;
  for (const auto& a : (*doc)["acp"]["agents"])
    if (a.value("id", "") == id) return a["state"].is_string() ? a["state"].get<std::string>() : "null";
  return "(not listed)\n" + r.out;
}

// Until `acp list` and `status --json` both give the agent `id` the state
// `state`: both read status.json, which the node writes in the background, so
// they may show what the node did a moment after it did it.
::testing::AssertionResult reads_state(const Profile& profile, const std::string& id, const std::string& state) {
  std::string listed, reported;
  if (eventually([&] {
        listed = listed_state(profile, id);
        reported = reported_state(profile, id);
        return listed == state && reported == state;
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << id << "' never read " << state << " in both: acp list " << listed
                                       << ", status --json " << reported;
}

// The row of the agent `id` in the node's answer to an "acp_list" frame on
// the connection `conn` (an empty object, and a failure, when no answer came
// or it lists no such agent).
json::Json frame_row(Service& service, std::uint64_t conn, const std::string& id) {
  static int asked = 0;
  const std::string rid = "list-" + std::to_string(++asked);
  const std::size_t from = service.frames().size();
  EXPECT_TRUE(service.send_text(conn, json::Json{{"type", "acp_list"}, {"request_id", rid}}.dump()));
  auto answer = service.wait_frame(
      [&](const testkit::Frame& f) {
        auto j = f.json();
        return f.is_action("acp_list") && j && j->value("request_id", "") == rid;
      },
      from, kStateLimit);
  if (!answer) {
    ADD_FAILURE() << "no answer to acp_list";
    return json::Json::object();
  }
  const auto listed = answer->json();
  if (listed && listed->contains("agents"))
    for (const auto& a : (*listed)["agents"])
      if (a.value("id", "") == id) return a;
  ADD_FAILURE() << "'" << id << "' is not listed: " << answer->data;
  return json::Json::object();
}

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

// A launch in progress reads "starting" from the node's first record of its
// agents on: while a local MCP server holds the first reconciliation before
// anything is launched, and while the agent has yet to answer `initialize`;
// "ready" once it runs.
TEST(AcpNode, ALaunchInProgressReadsStartingUntilTheAgentRuns) {
  Service service;
  testkit::TempDir work;
  const fs::path mcp_began = work / "mcp-began", mcp_gate = work / "mcp-gate";
  const fs::path heard = work / "agent.log", agent_gate = work / "agent-gate";
  const std::string held_server =
      "[[mcp_servers]]\nid = \"held\"\nname = \"Held\"\ncommand = \"sh\"\nargs = [\"-c\", \"touch '" +
      mcp_began.string() + "'; while [ ! -e '" + mcp_gate.string() + "' ]; do sleep 0.05; done; exec node '" +
      (testkit::source_dir() / "testing/mcp/fake-server.mjs").string() + "'\"]\nenabled = true\n";
  Profile profile(service, held_server + agent_toml("slow", work.path(),
                                                    "ACP_TEST_HOLD_INIT = \"" + agent_gate.string() +
                                                        "\", ACP_TEST_LOG = \"" + heard.string() + "\""));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});

  // The first reconciliation waits for the MCP server: nothing is launched
  // yet, and the node's first record of its agents lists this one.
  ASSERT_TRUE(eventually([&] { return fs::exists(mcp_began); })) << node.log();
  ASSERT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) { return s.contains("acp_agents") && s["acp_agents"].is_array(); });
  })) << node.log();
  EXPECT_TRUE(row(profile, "slow").has_value()) << testkit::read_file(profile / "status.json");
  EXPECT_TRUE(agents_launched_by(node.pid()).empty()) << node.log();
  EXPECT_EQ(listed_state(profile, "slow"), "starting");
  EXPECT_EQ(reported_state(profile, "slow"), "starting");

  // The agent is launched and has yet to answer.
  testkit::write_file(mcp_gate, "");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(heard) && testkit::read_file(heard).find("\"initialize\"") != std::string::npos;
  })) << node.log();
  EXPECT_TRUE(reads_state(profile, "slow", "starting"));

  testkit::write_file(agent_gate, "");
  ASSERT_TRUE(eventually([&] { return running_row(profile, "slow"); })) << node.log();
  EXPECT_TRUE(reads_state(profile, "slow", "ready"));

  // An agent an edit enables is launched by a later pass: it reads
  // "starting" while it has yet to answer, the running one stays ready.
  const fs::path later_heard = work / "later.log", later_gate = work / "later-gate";
  const std::string slow_agent = agent_toml("slow", work.path(),
                                            "ACP_TEST_HOLD_INIT = \"" + agent_gate.string() +
                                                "\", ACP_TEST_LOG = \"" + heard.string() + "\"");
  profile.replace_config(held_server + slow_agent +
                             agent_toml("later", work.path(),
                                        "ACP_TEST_HOLD_INIT = \"" + later_gate.string() +
                                            "\", ACP_TEST_LOG = \"" + later_heard.string() + "\""),
                         std::time(nullptr) + 1000);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(later_heard) && testkit::read_file(later_heard).find("\"initialize\"") != std::string::npos;
  })) << node.log();
  EXPECT_TRUE(reads_state(profile, "later", "starting"));
  EXPECT_TRUE(reads_state(profile, "slow", "ready"));
  testkit::write_file(later_gate, "");
  ASSERT_TRUE(eventually([&] { return running_row(profile, "later"); })) << node.log();
  EXPECT_TRUE(reads_state(profile, "later", "ready"));

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

// An agent whose entry the node refuses (`parallelism = 0`) is never launched,
// so it never reads "starting": from the node's first record of its agents on
// it reads its misconfiguration, in status.json, `acp list`, `status --json`
// and the service's "acp_list", while the agent the pass launches before it
// has yet to answer `initialize`. The same for an entry an edit brings in
// while that pass relaunches the agent before it.
TEST(AcpNode, AMisconfiguredAgentReadsWhyWhileTheAgentBeforeItStarts) {
  Service service;
  testkit::TempDir work;
  const std::string why = "parallelism must be between 1 and 32, got 0";
  // The agent the pass launches first answers `initialize` once its gate exists.
  const auto slow = [&](const std::string& name) {
    return agent_toml("a-slow", work.path(),
                      "ACP_TEST_HOLD_INIT = \"" + (work / (name + "-gate")).string() + "\", ACP_TEST_LOG = \"" +
                          (work / (name + ".log")).string() + "\"");
  };
  const auto heard_initialize = [&](const std::string& name) {
    const fs::path heard = work / (name + ".log");
    return fs::exists(heard) && testkit::read_file(heard).find("\"initialize\"") != std::string::npos;
  };
  const auto broken = [&](const std::string& id) { return agent_toml(id, work.path()) + "parallelism = 0\n"; };
  Profile profile(service, slow("first") + broken("b-broken"));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string(kScope)});

  // Refused, and read so everywhere, while the pass has yet to reach it.
  const auto reads_refused = [&](std::uint64_t conn, const std::string& id) {
    EXPECT_TRUE(reads_state(profile, id, "error"));
    auto r = row(profile, id);
    ASSERT_TRUE(r.has_value()) << testkit::read_file(profile / "status.json");
    EXPECT_EQ(r->value("error", ""), why);
    EXPECT_FALSE(r->value("running", true));
    auto listed = frame_row(service, conn, id);
    EXPECT_EQ(listed.value("status", ""), "error") << listed.dump();
    EXPECT_EQ(listed.value("error", ""), why) << listed.dump();
    EXPECT_EQ(node.log().find("acp: agent 'Agent " + id + "' is misconfigured"), std::string::npos)
        << "the pass reached it already\n" << node.log();
  };

  // The node's first record of its agents: the refusal, never "starting".
  ASSERT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) { return s.contains("acp_agents") && s["acp_agents"].is_array(); });
  })) << node.log();
  auto first = row(profile, "b-broken");
  ASSERT_TRUE(first.has_value()) << testkit::read_file(profile / "status.json");
  EXPECT_EQ(first->value("error", ""), why);

  auto conn = wait_serving(service);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(eventually([&] { return heard_initialize("first"); })) << node.log();
  EXPECT_TRUE(reads_state(profile, "a-slow", "starting"));
  reads_refused(conn->id, "b-broken");

  testkit::write_file(work / "first-gate", "");
  ASSERT_TRUE(eventually([&] { return running_row(profile, "a-slow"); })) << node.log();
  ASSERT_TRUE(node.wait_log("acp: agent 'Agent b-broken' is misconfigured")) << node.log();

  // An edit relaunches the first agent (another gate) and brings in another
  // refused entry behind it.
  profile.replace_config(slow("edit") + broken("b-broken") + broken("c-broken"), std::time(nullptr) + 1000);
  ASSERT_TRUE(eventually([&] { return heard_initialize("edit"); })) << node.log();
  reads_refused(conn->id, "c-broken");
  EXPECT_TRUE(reads_state(profile, "b-broken", "error"));

  testkit::write_file(work / "edit-gate", "");
  ASSERT_TRUE(node.wait_log("acp: agent 'Agent c-broken' is misconfigured")) << node.log();
  ASSERT_TRUE(eventually([&] { return running_row(profile, "a-slow"); })) << node.log();
  EXPECT_TRUE(reads_state(profile, "c-broken", "error"));
  EXPECT_EQ(agents_launched_by(node.pid()).size(), 1u);

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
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
