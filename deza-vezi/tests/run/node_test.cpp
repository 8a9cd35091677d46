// `deza-vezi run` as a real process against the local test service: start-up
// order, one node per profile, the configuration watch, taking up a new token,
// shutdown on Ctrl-C and SIGTERM, and a clean start after a crash.
#include <gtest/gtest.h>

#include <ctime>

#include "node_support.hpp"

namespace node_run_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

// A status counts as open only when "running" is true and "ws" is "open"; a file without "running"
// reads as not running.
bool is_open(const json::Json& s) { return s.value("running", false) && s.value("ws", "") == "open"; }

// The node is connected and its outbox is installed: the service has its
// first ping on that connection.
std::optional<testkit::Connection> wait_serving(Service& service, const Profile& profile, std::size_t index = 0) {
  // The three waits run in order, each bounded by kStateLimit, and the first to fail gives nullopt
  // so the caller's ASSERT prints the node's log. `index` picks the nth connection the service has
  // seen, so 1 is the link that follows a replaced link or a restarted node.
  auto conn = service.wait_connection(index, kStateLimit);
  if (!conn) return std::nullopt;
  // Ping number 0 on this connection is taken to mean the outbox is installed.
  if (!service.wait_action(conn->id, "ping", 0, kStateLimit)) return std::nullopt;
  if (!eventually([&] { return profile.status_is(is_open); })) return std::nullopt;
  return conn;
}

TEST(NodeRun, StartsInOrderServesAndStopsCleanlyOnEitherSignal) {
  // Each signal gets a fresh service, profile and node, so nothing from the SIGINT round carries
  // into the SIGTERM one.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Service service;
    Profile profile(service);
    profile.store_token(kToken, "stamp-1");
    Node node(profile);

    auto conn = wait_serving(service, profile);
    ASSERT_TRUE(conn) << node.log();
    auto hs = service.handshakes().at(conn->handshake_seq);
    EXPECT_EQ(hs.token, kToken);
    EXPECT_EQ(hs.path, "/ws");
    // Only the first 36 characters of device-id are compared, so anything after them in the file,
    // such as a trailing newline, is ignored.
    EXPECT_EQ(hs.query_param("device_id"), testkit::read_file(profile / "device-id").substr(0, 36));
    EXPECT_EQ(hs.query_param("device_name"), "test node");
    EXPECT_EQ(hs.query_param("acp_manageable"), "true");
    EXPECT_EQ(hs.query_param("inference_capable"), "false");

    auto status = profile.status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["pid"], node.pid());
    EXPECT_EQ((*status)["token_stamp"], "stamp-1");

    // The link is set up by the first reconciliation, before the banner.
    ASSERT_TRUE(node.wait_log("deza-vezi running. Ctrl-C to stop. (edits to config.toml apply live)"));
    const std::string started = node.log();
    // The position of the connecting line must come before the banner's position, which shows the
    // link was set up before "running" was printed.
    const auto connecting = started.find("ws: connecting (tools=false, inference=false, decision=false, "
                                         "transcribe=false, acp=false, acp_manageable=true)");
    ASSERT_NE(connecting, std::string::npos) << started;
    EXPECT_LT(connecting, started.find("deza-vezi running."));

    node.signal(sig);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
    const std::string log = node.log();
    EXPECT_NE(log.find("shutting down…"), std::string::npos) << log;
    EXPECT_NE(log.find("ws: closed"), std::string::npos) << log;
    // A deliberate close must not be logged as a read error.
    EXPECT_EQ(log.find("read error"), std::string::npos) << "closing the link on purpose is no error\n" << log;
    status = profile.status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["ws"], "closed");
    // The stopped status still carries the pid of the node that wrote it.
    EXPECT_EQ((*status)["pid"], node.pid());
    EXPECT_TRUE(service.wait_closed(conn->id)) << "the link ends with the node";
  }
}

TEST(NodeRun, RefusesToStartWithoutAToken) {
  Service service;
  Profile profile(service);
  Node node(profile);
  // Without a stored token the node exits with 1 before it creates run.lock or status.json and
  // before it makes any handshake.
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_EQ(node.log(), "error: not paired — run `deza-vezi pair` first\n");
  EXPECT_FALSE(fs::exists(profile / "run.lock"));
  EXPECT_FALSE(fs::exists(profile / "status.json"));
  EXPECT_TRUE(service.handshakes().empty());
}

TEST(NodeRun, ASecondNodeOnTheSameProfileIsRefused) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node first(profile);
  ASSERT_TRUE(wait_serving(service, profile)) << first.log();
  // This snapshot lets the test prove that the refused node never rewrote the status file.
  const std::string before = testkit::read_file(profile / "status.json");

  Node second(profile);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.log(),
            "error: another `deza-vezi run` is already serving this node — `deza-vezi stop` ends it, or `deza-vezi "
            "service restart` applies a new config/token to a service\n");
  EXPECT_EQ(testkit::read_file(profile / "status.json"), before) << "the second node wrote the status file";
  // One handshake means the second node never reached the service.
  EXPECT_EQ(service.handshakes().size(), 1u);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(NodeRun, TouchingTheConfigurationReconcilesOnceAndTellsTheLink) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile);
  auto conn = wait_serving(service, profile);
  ASSERT_TRUE(conn) << node.log();

  // Only the modification time moves, and backwards, with the content unchanged; the node still
  // treats this as a change and sends tools_changed.
  profile.set_config_mtime(std::time(nullptr) - 1000);
  auto changed = service.wait_action(conn->id, "tools_changed", 0, kStateLimit);
  ASSERT_TRUE(changed) << node.log();
  EXPECT_EQ(changed->data, R"({"action":"tools_changed"})");

  // A later tick has certainly run once the same token's new stamp shows.
  profile.store_token(kToken, "stamp-2");
  // The same token with a new stamp causes no reconnect, but once "stamp-2" shows, a tick after
  // the reconcile has run. That makes the counts below final rather than early.
  ASSERT_TRUE(eventually([&] { return profile.status_is([](auto& s) { return s.value("token_stamp", "") == "stamp-2"; }); }))
      << node.log();
  const std::string log = node.log();
  EXPECT_EQ(count_of(log, "config changed — reconciling"), 1u) << log;
  EXPECT_EQ(count_of(log, "ws: a new token was stored"), 0u) << "the same token is not a new one";
  std::size_t tools_changed = 0;
  // Frames are counted over the whole service, so a second tools_changed on any connection would
  // fail the test.
  for (const auto& f : service.frames()) tools_changed += f.is_action("tools_changed");
  EXPECT_EQ(tools_changed, 1u);
  EXPECT_EQ(service.handshakes().size(), 1u) << "the link was not replaced";

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0);
}

TEST(NodeRun, ACapabilityChangeReplacesTheLink) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile);
  auto first = wait_serving(service, profile);
  ASSERT_TRUE(first) << node.log();

  // Turning ACP off changes a capability sent in the handshake, so the node replaces the link
  // instead of sending tools_changed. The time now+1000 keeps the new mtime different from the old
  // one.
  profile.replace_config("acp_enabled = false\n", std::time(nullptr) + 1000);
  auto second = wait_serving(service, profile, 1);
  ASSERT_TRUE(second) << node.log();
  auto hs = service.handshakes().at(second->handshake_seq);
  EXPECT_EQ(hs.query_param("acp_manageable"), "false");
  EXPECT_TRUE(service.wait_closed(first->id)) << "the old link ends";
  for (const auto& f : service.frames()) EXPECT_FALSE(f.is_action("tools_changed"));
  EXPECT_EQ(count_of(node.log(), "config changed — reconciling"), 1u);
  EXPECT_EQ(node.log().find("read error"), std::string::npos) << "replacing the link on purpose is no error";

  node.signal(SIGINT);
  EXPECT_EQ(node.wait_exit(), 0);
}

TEST(NodeRun, ANewlyStoredTokenIsTakenUpWithoutARestart) {
  Service service;
  // token-2 is made known to the service before the node switches to it.
  service.add_token("token-2");
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile);
  ASSERT_TRUE(wait_serving(service, profile)) << node.log();

  profile.store_token("token-2", "stamp-2");
  // The wait looks for any handshake carrying token-2, whichever connection it is.
  auto hs = service.wait_handshake([](const testkit::Handshake& h) { return h.token == "token-2"; }, 0, kStateLimit);
  ASSERT_TRUE(hs) << node.log();
  EXPECT_TRUE(node.wait_log("ws: a new token was stored — reconnecting"));
  EXPECT_TRUE(eventually([&] { return profile.status_is([](auto& s) { return s.value("token_stamp", "") == "stamp-2"; }); }));
  // The new token's value must never reach the log, not even in the reconnect message.
  EXPECT_EQ(node.log().find("token-2"), std::string::npos) << "a token reached the log";

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0);
}

// A broken edit is reported once, not retried until the file changes again,
// and the node keeps serving meanwhile.
TEST(NodeRun, AFailedReconciliationIsReportedOnceAndTheNodeKeepsServing) {
  Service service;
  Profile profile(service);
  // From the environment: the token stays readable while config.toml is broken.
  profile.store_token("unused", "stamp-1");
  // The node uses the token from DEZA_VEZI_TOKEN, while the token-stamp file still drives the
  // stamp in status.json. "unused" in the token file is never sent.
  Node node(profile, {std::string("DEZA_VEZI_TOKEN=") + kToken});
  auto conn = wait_serving(service, profile);
  ASSERT_TRUE(conn) << node.log();
  auto stamp_is = [&](const std::string& want) {
    return eventually([&] { return profile.status_is([&](auto& s) { return s.value("token_stamp", "") == want; }); });
  };

  const std::time_t now = std::time(nullptr);
  // An unterminated array makes config.toml fail to parse. The mtime now+1000 marks it as changed.
  profile.replace_config_text("api_url = [broken\n", now + 1000);
  ASSERT_TRUE(node.wait_log("reconcile failed: parse ")) << node.log();
  // Later ticks run (a new stamp with no new token shows) without trying the same file again.
  profile.store_token("unused", "stamp-1b");
  ASSERT_TRUE(stamp_is("stamp-1b")) << node.log();
  // After the later tick, still only one failure is logged, so the node does not retry an
  // unchanged broken file.
  EXPECT_EQ(count_of(node.log(), "reconcile failed: "), 1u) << node.log();
  EXPECT_TRUE(service.connection(conn->id)->open) << "the link stays up";

  // now+2000 is later than the broken file's time, so the good file counts as a new edit.
  profile.replace_config("", now + 2000);
  ASSERT_TRUE(service.wait_action(conn->id, "tools_changed", 0, kStateLimit)) << node.log();
  // Two reconciles are counted: the one that failed on the broken file and the one that applied
  // the good file.
  EXPECT_EQ(count_of(node.log(), "config changed — reconciling"), 2u);
  // A good edit after a failed one still keeps the original link.
  EXPECT_EQ(service.handshakes().size(), 1u);
}

TEST(NodeRun, StartsCleanlyAfterAKilledNodeLeftItsFilesBehind) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  {
    // The inner scope ends `killed` before `next` starts, so the first node has already been
    // reaped. 128 + SIGKILL is 137.
    Node killed(profile);
    ASSERT_TRUE(wait_serving(service, profile)) << killed.log();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  // A half-written status.tmp mimics what a crash can leave behind; the next node must still start
  // and write a correct status.json.
  testkit::write_file(profile / "status.tmp", "{\"pid\": garbage");

  Node next(profile);
  // Index 1 is the new node's connection, since the killed node's link was connection 0.
  ASSERT_TRUE(wait_serving(service, profile, 1)) << next.log();
  EXPECT_TRUE(profile.status_is([&](auto& s) { return s.value("pid", 0) == next.pid(); }));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0) << next.log();
  EXPECT_TRUE(profile.status_is([](auto& s) { return !s.value("running", true) && s.value("ws", "") == "closed"; }));
}

TEST(NodeRun, AnUnreadableConfigurationFailsTheStartAndLeavesAStoppedStatus) {
  Service service;
  Profile profile(service);
  // config.toml cannot be parsed at start-up.
  testkit::write_file(profile / "config.toml", "api_url = [unterminated\n");
  // The token comes from the environment, so reading it needs no settings.
  Node node(profile, {std::string("DEZA_VEZI_TOKEN=") + kToken});
  EXPECT_EQ(node.wait_exit(), 1);
  const std::string log = node.log();
  EXPECT_NE(log.find("error: parse " + (profile / "config.toml").string()), std::string::npos) << log;
  EXPECT_EQ(log.find("deza-vezi running."), std::string::npos);
  // A failed start still leaves a status of not running with "ws" closed.
  EXPECT_TRUE(profile.status_is([](auto& s) { return !s.value("running", true) && s.value("ws", "") == "closed"; }));
  EXPECT_TRUE(service.handshakes().empty());
}

}  // namespace

namespace {

// Runs `deza-vezi ARGS...` on the node's profile; a hang shows as a time-out.
testkit::RunResult command(const Profile& profile, std::vector<std::string> args) {
  // The released program is run, not the deza-vezi-test build that Node uses.
  std::vector<std::string> argv{testkit::program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions opts;
  opts.env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "HOME=" + profile.dir().string()};
  // A 120000 ms limit turns a command stuck on the FIFO or on /dev/zero into a failed run instead
  // of a hung test.
  opts.timeout_ms = 120000;
  return testkit::run(argv, opts);
}

// Puts `make` (which creates the entry at the given path) in config.toml's
// place in one rename, with a new modification time where it can carry one.
void replace_config_with(const Profile& profile, const std::function<void(const fs::path&)>& make, std::time_t seconds) {
  const fs::path next = profile / "config.next";
  make(next);
  // AT_SYMLINK_NOFOLLOW sets the times on the link itself, not on /dev/zero; a FIFO takes them
  // directly.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, next.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // The rename swaps the entry in one step, so the node never sees config.toml missing.
  fs::rename(next, profile / "config.toml");
}

}  // namespace

// A FIFO or a link to /dev/zero in config.toml's place is a read error for the
// running node, which keeps serving on its last good settings and still stops
// on a signal, and for every edit, which fails instead of hanging.
TEST(NodeRun, AConfigurationThatIsNotARegularFileIsAReadErrorAndTheNodeKeepsServing) {
  Service service;
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {std::string("DEZA_VEZI_TOKEN=") + kToken});
  auto conn = wait_serving(service, profile);
  ASSERT_TRUE(conn) << node.log();
  const std::string config = (profile / "config.toml").string();
  const std::time_t now = std::time(nullptr);

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  // `failures` spaces the mtimes 1000 s apart, so each case counts as a new edit. It also counts
  // how many read failures the log must hold so far: 1 after the FIFO and 2 after the link.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replace_config_with(profile, c.make, now + 1000 + static_cast<std::time_t>(failures) * 1000);
    ++failures;
    ASSERT_TRUE(node.wait_log("reconcile failed: read ", failures)) << node.log();
    // An exact count shows each bad file is reported once and names config.toml's path.
    EXPECT_EQ(count_of(node.log(), "reconcile failed: read " + config + ": not a regular file"), failures)
        << node.log();

    // Every CLI command that reads the settings must exit 1 with a read error, rather than block
    // on the FIFO or read /dev/zero without end.
    for (const auto& args : std::vector<std::vector<std::string>>{{"config", "show"},
                                                                   {"config", "set", "device-name", "x"},
                                                                   {"mcp", "list"},
                                                                   {"mcp", "add", "--id", "a", "--name", "A", "--command", "true"}}) {
      auto r = command(profile, args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with("error: read ")) << r.err;
      EXPECT_NE(r.err.find(": not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(service.connection(conn->id)->open) << "the node keeps serving";
  }

  // now+5000 is later than both bad files' times, so the good file is seen as a new change and
  // applies.
  profile.replace_config("", now + 5000);
  ASSERT_TRUE(service.wait_action(conn->id, "tools_changed", 0, kStateLimit)) << "a good file applies again\n" << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  EXPECT_TRUE(profile.status_is([](auto& s) { return !s.value("running", true) && s.value("ws", "") == "closed"; }));
}

}  // namespace node_run_test
