// After a device-code pairing, `pair` brings the token into use: a running
// node picks it up, an installed and active service is restarted, or the
// node runs in the command's own process. Also `service status` and
// `service restart` with the systemctl and loginctl stand-ins, and the
// node's start-up warning about linger.
#include <gtest/gtest.h>

#include <regex>

#include "pair/support.hpp"
#include "testkit/secret_service.hpp"

namespace go_live_test {

namespace {

using namespace pair_test;

std::string slurp_trim(const fs::path& p) {
  auto s = slurp(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void write_unit(const fs::path& path, const std::optional<std::string>& pinned) {
  fs::create_directories(path.parent_path());
  testkit::write_file(path, "[Unit]\nDescription=Zolt radi node\n\n[Service]\nExecStart=/usr/bin/deza-vezi run\n" +
                                (pinned ? "  Environment=DEZA_VEZI_DIR=" + *pinned + "  \n" : std::string()) +
                                "\n[Install]\nWantedBy=default.target\n");
}

TEST(GoLive, RunningNodePicksUpTheNewTokenAndWarnsAboutLinger) {
  Bench b;
  b.write_config();
  const std::string old_key = b.api.issue_key();
  b.store_token(old_key);
  testkit::write_file(b.dir / "token-stamp", "first\n");
  // A user unit for another profile: the node warns that linger is off; pair ignores it.
  write_unit(b.user_unit(), (b.home / "elsewhere").string());
  b.extra_env = {"DV_LOGINCTL_LINGER=no"};
  Spawned node(b, {testkit::program_path(), "run"}, b.home / "node.log");
  ASSERT_TRUE(eventually([&] { return live_status(b).value("ws", "") == "open"; })) << node.log();
  const std::string warning =
      "service: linger off: the service stops at logout and does not start at boot until someone logs in. Enable "
      "it: loginctl enable-linger   (or: sudo loginctl enable-linger " +
      std::to_string(::getuid()) + ")";
  EXPECT_TRUE(eventually([&] { return node.log().find(warning) != std::string::npos; })) << node.log();

  std::string token;
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { token = b.api.approve(p.pair_token); });
  b.extra_env.push_back("DEZA_VEZI_TEST_PAIR_HOLD_MS=25000");
  const auto r = b.run({"pair", "--force"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tail = "Paired. Token stored in " + (b.dir / "token").string() +
                           " (mode 600).\n\nThis node is already running — applying the new token without a "
                           "restart.\n";
  ASSERT_NE(r.out.find(tail), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(r.out.find(tail) + tail.size()),
                               std::regex("This node is connected with the new token \\([0-9]+\\.[0-9]s\\)\\.\n")))
      << r.out;
  EXPECT_EQ(live_status(b).value("token_stamp", ""), slurp_trim(b.dir / "token-stamp"));
  const auto hs = b.service.handshakes();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs.back().token, token);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0);
}

// A pasted key that moves the token from the keychain to the profile's file
// while a node runs on the keychain's token: `pair --token --token-store
// file` names the file store in config.toml moments before it stores the key
// and its stamp there (and removes the keychain's entry). The running node
// reads the new key through the store the rewritten file names.
TEST(GoLive, APastedKeyMovedToTheFileStoreReachesTheRunningNode) {
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing;
  testkit::SecretServiceBus bus;
  Bench b;
  b.write_config("");  // no token_store: the keychain
  b.extra_env = bus.env();
  const std::string old_key = b.api.issue_key();
  auto r = b.run({"pair", "--token"}, old_key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  Spawned node(b, {testkit::program_path(), "run"}, b.home / "node.log");
  ASSERT_TRUE(eventually([&] { return live_status(b).value("ws", "") == "open"; })) << node.log();
  ASSERT_EQ(b.service.handshakes().back().token, old_key);

  const std::string key = b.api.issue_key();
  r = b.run({"pair", "--token", "--token-store", "file", "--force"}, key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(slurp(b.dir / "config.toml").find("token_store = \"file\""), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    for (const auto& h : b.service.handshakes())
      if (h.token == key && h.accepted()) return true;
    return false;
  })) << "the pasted key never reached the running node\n" << node.log();
  EXPECT_TRUE(eventually([&] {
    const auto s = live_status(b);
    return s.value("ws", "") == "open" && s.value("token_stamp", "") == slurp_trim(b.dir / "token-stamp");
  })) << node.log();
  EXPECT_EQ(node.log().find("can't read"), std::string::npos) << node.log();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(GoLive, ActiveServiceIsRestarted) {
  Bench b;
  b.write_config();
  // The unit pins this profile through a symbolic link: still this profile.
  fs::create_directory_symlink(b.dir, b.home / "link");
  write_unit(b.user_unit(), (b.home / "link").string());
  b.extra_env = {"DEZA_VEZI_TEST_PAIR_HOLD_MS=300", "DEZA_VEZI_TOKEN_UNRELATED=1"};
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { b.api.approve(p.pair_token); });
  const auto r = b.run({"pair"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want =
      "\nThe background service is installed but no node is answering — starting it on the new token.\n"
      "Restarted systemd --user service deza-vezi.service.\n"
      "The token is stored, but this node has not connected with it yet — `deza-vezi status` says where it is.\n";
  ASSERT_GE(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
  const auto log = slurp(b.log());
  EXPECT_NE(log.find("systemctl\narg:--user\narg:is-active\narg:deza-vezi.service\n"), std::string::npos) << log;
  EXPECT_NE(log.find("systemctl\narg:--user\narg:restart\narg:deza-vezi.service\n"), std::string::npos) << log;

  // A failing restart fails the command with systemctl's text.
  Bench c;
  c.write_config();
  write_unit(c.user_unit(), c.dir.string());
  c.extra_env = {"DV_SYSTEMCTL_FAIL=restart"};
  auto approver2 = c.on_pairing([&](const testkit::Pairing& p) { c.api.approve(p.pair_token); });
  const auto f = c.run({"pair"});
  approver2.join();
  EXPECT_EQ(f.status, 1);
  // systemctl's own words reach the terminal; then the command's error.
  EXPECT_EQ(f.err, "Failed to restart deza-vezi.service: stand-in failure\nerror: systemctl --user restart deza-vezi.service failed\n");
}

TEST(GoLive, NothingRunningRunsTheNodeInProcess) {
  Bench b;
  b.write_config();
  // An installed unit that is not active does not count.
  write_unit(b.user_unit(), b.dir.string());
  b.extra_env = {"DV_SYSTEMCTL_IS_ACTIVE=inactive", "DV_LOGINCTL_LINGER=yes"};
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { b.api.approve(p.pair_token); });
  Spawned pair(b, {test_program(), "pair"}, b.home / "pair.log");
  approver.join();
  ASSERT_TRUE(eventually([&] {
    const auto s = live_status(b);
    return s.value("ws", "") == "open" && s.value("token_stamp", "") == slurp_trim(b.dir / "token-stamp");
  })) << pair.log();
  pair.signal(SIGTERM);
  EXPECT_EQ(pair.wait_exit(), 0) << pair.log();
  EXPECT_NE(pair.log().find("\nStarting `deza-vezi run` — this node is going live. Ctrl-C to stop; rerun "
                            "`deza-vezi pair --no-run` to skip.\n\n"),
            std::string::npos)
      << pair.log();
  EXPECT_EQ(pair.log().find("linger off"), std::string::npos);
}

TEST(ServiceCommands, StatusAndRestart) {
  Bench b;
  b.write_config();
  auto r = b.run({"service", "status"});
  EXPECT_EQ(r.out, "service: not installed\n");
  r = b.run({"service", "restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: service not installed — run `deza-vezi service install`\n");

  // The system unit alone: no --user, and two blanks in systemctl's failure text.
  write_unit(b.system_unit(), std::nullopt);
  b.extra_env = {"DV_SYSTEMCTL_IS_ACTIVE=activating", "DEZA_VEZI_TOKEN=zolt_secret"};
  r = b.run({"service", "status"});
  EXPECT_EQ(r.out, "service: activating\nunit:    " + b.system_unit().string() + "\n");
  r = b.run({"service", "restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Restarted systemd system service deza-vezi.service.\n");
  b.extra_env.push_back("DV_SYSTEMCTL_FAIL=restart");
  r = b.run({"service", "restart"});
  EXPECT_EQ(r.err, "Failed to restart deza-vezi.service: stand-in failure\nerror: systemctl  restart deza-vezi.service failed\n");
  const auto log = slurp(b.log());
  EXPECT_NE(log.find("systemctl\narg:is-active\narg:deza-vezi.service\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("zolt_secret"), std::string::npos);  // never handed to systemctl

  // Both units: the user unit is the installed one; an empty answer stays empty.
  write_unit(b.user_unit(), std::nullopt);
  b.extra_env = {"DV_SYSTEMCTL_IS_ACTIVE="};
  r = b.run({"service", "status"});
  EXPECT_EQ(r.out, "service: \nunit:    " + b.user_unit().string() + "\n");
  // systemctl missing from PATH: "unknown".
  b.extra_env = {"PATH=/nonexistent"};
  r = b.run({"service", "status"});
  EXPECT_EQ(r.out, "service: unknown\nunit:    " + b.user_unit().string() + "\n");
  // The release program never reads the test unit directory.
  fs::remove(b.user_unit());
  testkit::RunOptions o;
  o.env = b.env();
  const auto release = testkit::run({testkit::program_path(), "service", "status"}, o);
  EXPECT_EQ(release.out.find(b.system_unit().string()), std::string::npos) << release.out;
}

}  // namespace

}  // namespace go_live_test
