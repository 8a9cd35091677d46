// Stop signals of a real `deza-vezi run` outside the main loop's quiet
// moments: during a first reconciliation held by local MCP servers that never
// answer `initialize`, during a later one started by an edit, and during the
// shutdown itself; SIGHUP like SIGTERM. Each ends with a clean shutdown: exit
// status 0, status.json stopped, and no process of the node's group left.
#include <gtest/gtest.h>

#include <ctime>

#include "node_support.hpp"

namespace node_signals_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

std::string fake_server() { return (testkit::source_dir() / "testing/mcp/fake-server.mjs").string(); }

// One `[[mcp_servers]]` table running the raw fake server with `modes`.
std::string server(const std::string& id, const std::vector<std::string>& modes) {
  std::string args = "\"" + fake_server() + "\"";
  for (const auto& m : modes) args += ", \"" + m + "\"";
  return "[[mcp_servers]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ncommand = \"node\"\nargs = [" + args +
         "]\nenabled = true\n";
}

std::string mute_servers() {
  return server("mute-1", {"never-init"}) + server("mute-2", {"never-init"}) + server("mute-3", {"never-init"});
}

bool stopped_cleanly(const json::Json& s) { return !s.value("running", true) && s.value("ws", "") == "closed"; }

// A stop that waited out the three servers' initialize limits (3 × 30 s)
// would take longer than this; one that abandoned them takes seconds on a
// quiet machine, and its log says so (checked beside).
constexpr auto kBelowTheInitializeLimits = std::chrono::seconds(80);

struct Stopwatch {
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
};

// Three servers that never answer hold the first reconciliation for 3 × 30 s;
// a stop signal abandons them, without the banner.
TEST(NodeSignals, AStopDuringASlowFirstReconciliationEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Service service;
    Profile profile(service, mute_servers());
    profile.store_token(kToken, "stamp-1");
    Node node(profile, {}, true);
    ASSERT_TRUE(eventually([&] { return !node.children_alive().empty(); })) << node.log();
    std::this_thread::sleep_for(300ms);  // the server has its initialize request

    Stopwatch clock;
    node.signal(sig);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
    EXPECT_LT(clock.elapsed(), kBelowTheInitializeLimits) << "the stop waited out the initializes\n" << node.log();
    const std::string log = node.log();
    EXPECT_NE(log.find("abandoned — the node is stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("shutting down…"), std::string::npos) << log;
    EXPECT_EQ(log.find("deza-vezi running."), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to start"), std::string::npos) << log;
    EXPECT_TRUE(profile.status_is(stopped_cleanly)) << testkit::read_file(profile / "status.json");
    EXPECT_TRUE(eventually([&] { return node.children_alive().empty(); })) << "a server outlived the node";
  }
}

// An edit that adds mute servers holds a later reconciliation; SIGTERM during
// it abandons them.
TEST(NodeSignals, AStopDuringAReconciliationOfAnEditEndsItAtOnce) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {}, true);
  ASSERT_TRUE(node.wait_log("deza-vezi running.")) << node.log();
  ASSERT_TRUE(eventually([&] {
    return profile.status_is([](const json::Json& s) { return s.contains("acp_agents") && s["acp_agents"].is_array(); });
  })) << "a running node lists its agents as [] rather than null";
  EXPECT_EQ((*profile.status())["acp_agents"], json::Json::array());

  profile.replace_config(mute_servers(), std::time(nullptr) + 1000);
  ASSERT_TRUE(node.wait_log("config changed — reconciling")) << node.log();
  ASSERT_TRUE(eventually([&] { return !node.children_alive().empty(); })) << node.log();
  std::this_thread::sleep_for(300ms);

  Stopwatch clock;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  EXPECT_LT(clock.elapsed(), kBelowTheInitializeLimits) << node.log();
  EXPECT_NE(node.log().find("abandoned — the node is stopping"), std::string::npos) << node.log();
  EXPECT_TRUE(profile.status_is(stopped_cleanly));
  EXPECT_TRUE(eventually([&] { return node.children_alive().empty(); })) << "a server outlived the node";
}

// A server that ignores the end of its input gets its 3 s at shutdown, then
// SIGKILL. SIGHUP starts that shutdown; further signals meanwhile do not cut
// it short or end the process with their default action.
TEST(NodeSignals, HangupShutsDownAndLaterSignalsDoNotCutTheShutdownShort) {
  Service service;
  Profile profile(service, server("stubborn", {"ignore-eof"}));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {}, true);
  ASSERT_TRUE(node.wait_log("mcp: started server 'stubborn'")) << node.log();
  ASSERT_TRUE(node.wait_log("deza-vezi running.")) << node.log();
  ASSERT_FALSE(node.children_alive().empty());

  node.signal(SIGHUP);
  ASSERT_TRUE(node.wait_log("shutting down…")) << node.log();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGINT}) {
    node.signal(sig);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  EXPECT_TRUE(profile.status_is(stopped_cleanly)) << testkit::read_file(profile / "status.json");
  EXPECT_TRUE(eventually([&] { return node.children_alive().empty(); })) << "the server outlived the node";
}

}  // namespace

}  // namespace node_signals_test
