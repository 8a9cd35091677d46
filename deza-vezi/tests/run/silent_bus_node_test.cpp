// System services that stop answering never hold a real `deza-vezi run`.
// With the test kit's keyring daemon stopped (SIGSTOP, as a wedged daemon or
// one waiting on an unlock prompt behaves), the keychain read that a new
// token stamp or a local MCP server's `keyring://` value calls for waits on
// its own while the link answers every ping; once the keyring answers again
// the read's outcome is taken up, and a stop signal during the read ends the
// node within seconds. A logind that is slow to tell whether linger is on
// holds nothing either.
#include <gtest/gtest.h>

#include <ctime>

#include "node_support.hpp"
#include "testkit/secret_service.hpp"

namespace silent_bus_node_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kDeviceId = "6f1d2c3b-4a59-4e8d-9c7b-2a1f0e3d4c5b";
// The keychain entry of the API token of a profile outside the default directory.
const std::string kTokenAccount = std::string("zolt_api_token@") + kDeviceId;

std::string base_config(const Service& service) {
  return "api_url = \"" + service.api_url() + "\"\ndevice_name = \"test node\"\n";
}

// A local MCP server whose environment holds a keychain value (one that
// exists once the keyring answers).
std::string server_with_keychain_value() {
  const auto script = (testkit::source_dir() / "testing/mcp/fake-server.mjs").string();
  return "[[mcp_servers]]\nid = \"vault\"\nname = \"vault\"\ncommand = \"node\"\nargs = [\"" + script +
         "\"]\nenabled = true\nenv = { API_KEY = \"keyring://tool_secret.vault\" }\n";
}

// A node against the local test service, and the pings that show it serves.
class SilentPeerNode : public ::testing::Test {
 protected:
  // The node goes before its profile and the peers it talks to.
  void TearDown() override { node_.reset(); }

  // Starts the node on `profile` and waits until it serves.
  void start(const Profile& profile, std::vector<std::string> env) {
    node_.emplace(profile, std::move(env));
    auto conn = service_.wait_connection(0, kStateLimit);
    ASSERT_TRUE(conn) << node_->log();
    ASSERT_TRUE(service_.wait_action(conn->id, "ping", 0, kStateLimit)) << node_->log();
    conn_ = conn->id;
  }

  // Whether the link answers every MCP ping sent for `span`, each sent once
  // the one before was answered and answered within `each`: a node whose
  // serving thread waits on a silent peer answers none while the peer stays
  // silent. `each` is what a loaded machine needs for a round trip (seconds,
  // beside the rest of the suite on two busy cores), so the peer must stay
  // silent well past it.
  testing::AssertionResult answers_pings(std::chrono::milliseconds span, std::chrono::seconds each) {
    const auto until = std::chrono::steady_clock::now() + span;
    do {
      if (!ping(each))
        return testing::AssertionFailure() << "ping " << ping_id_ << " had no answer within " << each.count() << " s\n"
                                           << node_->log();
    } while (std::chrono::steady_clock::now() < until);
    return testing::AssertionSuccess();
  }

  // Sends one MCP ping and waits up to `limit` for its answer.
  std::optional<testkit::Frame> ping(std::chrono::milliseconds limit) {
    const int id = ++ping_id_;
    service_.send_json(conn_, {{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}}});
    auto answer = service_.wait_frame(
        [&](const testkit::Frame& f) {
          if (f.conn != conn_ || !f.is_action("mcp")) return false;
          auto v = f.json();
          return v && (*v)["payload"].value("id", -1) == id && (*v)["payload"].contains("result");
        },
        answered_from_, limit);
    if (answer) answered_from_ = answer->seq + 1;
    return answer;
  }

  Service service_;
  std::optional<Node> node_;
  std::uint64_t conn_ = 0;
  int ping_id_ = 0;
  std::size_t answered_from_ = 0;  // frames before this one hold no answer still awaited
};

class SilentKeychainNode : public SilentPeerNode {
 protected:
  void SetUp() override {
    if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
    bus_.emplace();
  }
  void TearDown() override {
    SilentPeerNode::TearDown();
    bus_.reset();
  }

  void start(const Profile& profile) { SilentPeerNode::start(profile, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}); }

  void store(const std::string& account, const std::string& secret, const std::string& service = "deza-vezi") {
    ASSERT_EQ(bus_->secret_tool({"store", "--label=t", "service", service, "username", account}, secret).status, 0);
  }

  // SIGTERM while the keychain read waits: the node ends within seconds, as
  // it always does, and leaves its status stopped.
  void expect_prompt_stop(const Profile& profile) {
    const auto began = std::chrono::steady_clock::now();
    node_->signal(SIGTERM);
    EXPECT_EQ(node_->wait_exit(20s), 0) << "the stop waited for the keychain\n" << node_->log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << node_->log();
    EXPECT_TRUE(profile.status_is([](const json::Json& s) { return !s.value("running", true); }));
  }

  std::optional<testkit::SecretServiceBus> bus_;
};

// How long each ping may take while the keyring is stopped. A keychain read
// that reached the stopped keyring waits until the node gives it up after a
// minute, so a node whose serving thread made it answers nothing within this.
constexpr std::chrono::seconds kKeyringSilentAnswer{10};

// A node on the keychain store whose keyring stops just before a `pair`
// stamps a new token.
class SilentKeychainToken : public SilentKeychainNode {
 protected:
  void SetUp() override {
    SilentKeychainNode::SetUp();
    if (IsSkipped()) return;
    service_.set_tokens({"old-token", "new-token"});
    testkit::write_file(profile_ / "device-id", std::string(kDeviceId) + "\n");
    profile_.replace_config_text(base_config(service_), std::time(nullptr) - 100);
    store(kTokenAccount, "old-token");
    testkit::write_file(profile_ / "token-stamp", "stamp-1\n");
    start(profile_);
    if (HasFatalFailure()) return;
    ASSERT_EQ(service_.handshakes().back().token, "old-token");

    store(kTokenAccount, "new-token");
    bus_->pause_keyring();
    testkit::write_file(profile_ / "token-stamp", "stamp-2\n");
    // The 2 s check finds the stamp and reads the token while these go on.
    ASSERT_TRUE(answers_pings(5s, kKeyringSilentAnswer));
  }

  Profile profile_{service_};
};

TEST_F(SilentKeychainToken, TheLinkServesWhileTheTokenIsReadAndTheTokenIsTakenUpOnceTheKeyringAnswers) {
  bus_->resume_keyring();
  EXPECT_TRUE(service_.wait_handshake([](const testkit::Handshake& h) { return h.token == "new-token" && h.accepted(); },
                                      0, kStateLimit))
      << node_->log();
  EXPECT_TRUE(eventually([&] { return profile_.status_is([](const json::Json& s) {
    return s.value("ws", "") == "open" && s.value("token_stamp", "") == "stamp-2";
  }); })) << node_->log();
  EXPECT_EQ(node_->log().find("can't read"), std::string::npos) << node_->log();
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
}

TEST_F(SilentKeychainToken, ASignalEndsTheNodeWhileTheTokenIsRead) { expect_prompt_stop(profile_); }

// A node on the file store whose configuration gains a local MCP server or
// an ACP agent with a keychain value while the keyring is stopped.
class SilentKeychainLaunch : public SilentKeychainNode {
 protected:
  void begin(const std::string& config) {
    profile_.store_token("test-token", "stamp-1");
    start(profile_);
    if (HasFatalFailure()) return;
    store("tool_secret.vault", "s3cret");
    bus_->pause_keyring();
    profile_.replace_config(config, std::time(nullptr) + 100);
    ASSERT_TRUE(node_->wait_log("config changed — reconciling")) << node_->log();
    // The reconciliation launches it, and waits on the keychain, while these go on.
    ASSERT_TRUE(answers_pings(3s, kKeyringSilentAnswer));
  }

  Profile profile_{service_};
};

TEST_F(SilentKeychainLaunch, TheLinkServesWhileAServerWaitsAndTheServerStartsOnceTheKeyringAnswers) {
  begin(server_with_keychain_value());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(node_->log().find("mcp: started server 'vault'"), std::string::npos) << node_->log();
  bus_->resume_keyring();
  EXPECT_TRUE(node_->wait_log("mcp: started server 'vault'")) << node_->log();
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
}

TEST_F(SilentKeychainLaunch, ASignalEndsTheNodeWhileAServerWaits) {
  begin(server_with_keychain_value());
  ASSERT_FALSE(HasFatalFailure());
  expect_prompt_stop(profile_);
  EXPECT_NE(node_->log().find("mcp: start of server 'vault' abandoned — the node is stopping"), std::string::npos)
      << node_->log();
}

TEST_F(SilentKeychainLaunch, ASignalEndsTheNodeWhileAnAgentWaits) {
  testkit::TempDir work;
  begin("[[acp_agents]]\nid = \"vault\"\nname = \"Vault\"\ncommand = \"sh\"\nargs = [\"-c\", \"exec sleep 1000\"]\n"
        "cwd = \"" + work.path().string() + "\"\nenabled = true\nenv = { API_KEY = \"keyring://tool_secret.vault\" }\n");
  ASSERT_FALSE(HasFatalFailure());
  expect_prompt_stop(profile_);
  EXPECT_NE(node_->log().find("abandoned — the node is stopping"), std::string::npos) << node_->log();
  EXPECT_TRUE(agents_launched_by(node_->pid()).empty()) << "the agent started without its keychain value";
}

// The first search path a node makes for a child asks the user's login
// shell, which may take its time (a slow start-up file, a prompt); the node
// gives it up after a while. That holds nothing either: the link answers
// while the shell is being asked, whether an ACP agent or a local MCP server
// is being started.
struct ShellCase {
  std::string name;
  std::string config;  // what config.toml gains; "{work}" is a directory of the test
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class SlowLoginShell : public SilentPeerNode, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(SlowLoginShell, TheLinkServesWhileTheLoginShellIsAsked) {
  testkit::TempDir work;
  const auto notes = work / "shell.log";
  const auto shell = work / "slow-shell";
  // A login shell that never answers: it notes that it was asked, notes its
  // end when the node gives it up (SIGTERM to its group), and leaves with the
  // node in any case.
  testkit::write_file(shell, "#!/bin/sh\necho asked >> '" + notes.string() + "'\ntrap 'echo ended >> \"" +
                                 notes.string() + "\"; exit 1' TERM\n" +
                                 "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  fs::permissions(shell, fs::perms::owner_all);
  testkit::EnvGuard env;
  env.set("SHELL", shell.string());
  Profile profile(service_);
  profile.store_token("test-token", "stamp-1");
  start(profile, {});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(fs::exists(notes)) << "the login shell was asked before the configuration changed";

  std::string config = GetParam().config;
  if (auto at = config.find("{work}"); at != std::string::npos) config.replace(at, 6, work.path().string());
  profile.replace_config(config, std::time(nullptr) + 100);
  ASSERT_TRUE(node_->wait_log("config changed — reconciling")) << node_->log();
  ASSERT_TRUE(eventually([&] { return fs::exists(notes); })) << "the login shell was never asked\n" << node_->log();
  // Asked now, and given up only after a while: a ping is answered before.
  auto answer = ping(kStateLimit);
  ASSERT_TRUE(answer) << node_->log();
  EXPECT_EQ(testkit::read_file(notes).find("ended"), std::string::npos)
      << "the ping was answered only once the node had given up on the login shell\n"
      << node_->log();
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
}

INSTANTIATE_TEST_SUITE_P(
    Launches, SlowLoginShell,
    ::testing::Values(
        ShellCase{"AnAgent", "[[acp_agents]]\nid = \"slow\"\nname = \"Slow\"\ncommand = \"sh\"\n"
                             "args = [\"-c\", \"exec sleep 1000\"]\ncwd = \"{work}\"\nenabled = true\n"},
        ShellCase{"AServer", "[[mcp_servers]]\nid = \"tool\"\nname = \"tool\"\ncommand = \"node\"\nargs = [\"" +
                                 (testkit::source_dir() / "testing/mcp/fake-server.mjs").string() +
                                 "\"]\nenabled = true\n"}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return info.param.name; });

// Whether linger is on is asked of logind (through loginctl) once the node
// serves; a logind that takes its time to answer holds nothing: the link
// opens and answers while it is asked, and its answer is logged later.
TEST_F(SilentPeerNode, TheLinkServesWhileLogindIsAskedAboutLinger) {
  Profile profile(service_);
  profile.store_token("test-token", "stamp-1");
  testkit::TempDir xdg;
  fs::create_directories(xdg / "systemd" / "user");
  testkit::write_file(xdg / "systemd" / "user" / "deza-vezi.service",
                      "[Unit]\nDescription=Zolt radi node\n\n[Service]\nExecStart=/usr/bin/deza-vezi run\n\n"
                      "[Install]\nWantedBy=default.target\n");
  // The loginctl stand-in first on the node's PATH, answering after 10 s.
  testkit::EnvGuard env;
  const char* path = std::getenv("PATH");
  env.set("PATH", (testkit::source_dir() / "testing" / "standins").string() + ":" + (path ? path : "/usr/bin:/bin"));
  const auto calls = xdg / "standins.log";
  start(profile, {"XDG_CONFIG_HOME=" + xdg.path().string(), "DV_STANDIN_LOG=" + calls.string(),
                  "DV_LOGINCTL_LINGER=no", "DV_LOGINCTL_WAIT=10"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(node_->wait_log("deza-vezi running.")) << node_->log();
  // A serving thread that waited for logind would answer only after its 10 s
  // (and would have logged its answer first).
  EXPECT_TRUE(answers_pings(3s, 5s));
  EXPECT_TRUE(eventually([&] { return fs::exists(calls) && testkit::read_file(calls).find("arg:show-user") != std::string::npos; }))
      << "logind was never asked";
  EXPECT_EQ(node_->log().find("linger off"), std::string::npos) << "the node served only once logind had answered\n"
                                                                << node_->log();
  EXPECT_TRUE(node_->wait_log("service: linger off: ")) << node_->log();
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->wait_exit(), 0) << node_->log();
}

}  // namespace

}  // namespace silent_bus_node_test
