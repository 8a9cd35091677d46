#include "acp/profile/probe/probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "probe_standin.hpp"
#include "acp/profile/login.hpp"
#include "acp/profile/profile.hpp"
#include "acp/profile/quota/reports.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "proc/env.hpp"
#include "proc/group.hpp"
#include "testkit/testkit.hpp"

namespace probe_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace probe = profile::probe;
namespace quota = profile::quota;
namespace env = reda_vovu_zira::proc::env;
using reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

// The claude stand-in; the node's API token is set, so the tests see that
// it never reaches a probe.
class ProbeCheck : public probe_standin::StandinProfile {
 protected:
  ProbeCheck() : StandinProfile(profile::provider::Provider::claude, "claude") {}
  void SetUp() override {
    StandinProfile::SetUp();
    env::set(env::token_var, "secret-node-token");
  }
  void TearDown() override {
    env::revert(env::token_var);
    StandinProfile::TearDown();
  }
  std::vector<Json> runs() { return log(); }
};

Json usage_reply() {
  return {{"rate_limits_available", true},
          {"rate_limits", {{"five_hour", {{"utilization", 25}}}, {"seven_day", {{"utilization", 60.5}}}}}};
}

TEST_F(ProbeCheck, LoginThenCheckGivesTheAccountAndLiveQuota) {
  scenario({{"email", "dev@example.com"}, {"plan", "pro"}, {"org", "Acme"}, {"usage", usage_reply()}, {"usage_noise", true}});
  // Logged out first: the stored reports go.
  testkit::write_file(quota::reports::report_path(dir), "{}");
  auto before = check();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->state, "login_required");
  EXPECT_FALSE(fs::exists(quota::reports::report_path(dir)));

  // The login line, as a user would paste it, run by a POSIX shell.
  auto login = profile::login::login_instructions(prof, paths);
  ASSERT_TRUE(login.ok()) << login.error();
  auto ran = testkit::run({"/bin/sh", "-c", login->command},
                          {.env = {"PATH=" + bin.string() + ":/usr/bin:/bin"}, .unset_env = {}, .cwd = {}, .stdin_text = "", .timeout_ms = 120000});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(fs::exists(dir / ".credentials.json"));

  auto s = check();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->state, "authenticated");
  EXPECT_EQ(s->email, "dev@example.com");
  EXPECT_EQ(s->plan, "pro");
  EXPECT_EQ(s->organization, "Acme");
  ASSERT_TRUE(s->quota);
  EXPECT_EQ(s->quota->limits_source, "probe");
  ASSERT_EQ(s->quota->limits.size(), 2u);
  EXPECT_EQ(s->quota->limits[1].used_percent, 60.5);
  Json j = probe::to_json(*s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "email", "organization", "plan", "limits", "observed_at_ms",
                                            "limits_source"}));

  // What the tool saw: its home, its working directory's variables, the
  // usage probe's arguments, and never the node's API token.
  auto st = starts();
  ASSERT_EQ(st.size(), 4u);  // status, login, status, usage
  const Json& status_run = st[2];
  const Json& usage_run = st[3];
  EXPECT_EQ(status_run["args"], Json::array({"auth", "status", "--json"}));
  EXPECT_EQ(usage_run["args"][0], "-p");
  EXPECT_EQ(usage_run["args"].back(), R"({"disableAllHooks":true})");
  for (const Json& run : st) {
    bool home = false;
    for (const Json& e : run["env"]) {
      const std::string entry = e.get<std::string>();
      EXPECT_FALSE(entry.starts_with("DEZA_VEZI_TOKEN=")) << entry;
      home = home || entry == "CLAUDE_CONFIG_DIR=" + dir.string();
    }
    EXPECT_TRUE(home);
  }
  bool autoupdate_off = false;
  for (const Json& e : usage_run["env"]) autoupdate_off = autoupdate_off || e == "DISABLE_AUTOUPDATER=1";
  EXPECT_TRUE(autoupdate_off);
  // Each probe child led a group of its own.
  EXPECT_EQ(status_run["pgid"], status_run["pid"]);
  EXPECT_EQ(usage_run["pgid"], usage_run["pid"]);
}

TEST_F(ProbeCheck, MissingToolGivesUnknownWithFourKeys) {
  fs::remove(bin / "claude");
  auto s = check();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(reda_vovu_zira::json::compact(probe::to_json(*s)),
            R"({"state":"unknown","email":null,"organization":null,"plan":null})");
}

TEST_F(ProbeCheck, AConflictingEnvironmentStartsNothing) {
  env::set("ANTHROPIC_API_KEY", "sk-x");
  auto s = check();
  env::revert("ANTHROPIC_API_KEY");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "auth_profile_conflict: remove ANTHROPIC_API_KEY to use an ACP profile");
  EXPECT_TRUE(starts().empty());
}

TEST_F(ProbeCheck, AHangingStatusIsUnknownAndItsWholeGroupDies) {
  scenario({{"hang", true}, {"ignore_term", true}});
  limits.status = std::chrono::milliseconds(1500);
  const auto t0 = Clock::now();
  auto s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "unknown");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
  pid_t leader = 0;
  pid_t grandchild = 0;
  for (const Json& j : runs()) {
    if (j.contains("pgid")) leader = j["pgid"].get<pid_t>();
    if (j.contains("grandchild")) grandchild = j["grandchild"].get<pid_t>();
  }
  ASSERT_GT(grandchild, 0);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (proc_testing::alive(grandchild) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(proc_testing::alive(grandchild));
  // The group was sent SIGKILL; its members may take a moment to go.
  auto members = reda_vovu_zira::proc::group_has_live_members(leader);
  while (members.ok() && *members && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = reda_vovu_zira::proc::group_has_live_members(leader);
  }
  ASSERT_TRUE(members.ok());
  EXPECT_FALSE(*members);
}

TEST_F(ProbeCheck, FloodedOutputIsCutAtTheBoundAndStillCollected) {
  testkit::write_file(dir / ".credentials.json", "{}");
  scenario({{"flood_bytes", 1536 * 1024}});
  const auto t0 = Clock::now();
  auto s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "unknown");  // 1 MiB of blanks is no status
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(ProbeCheck, ExitCodesAndBadOutput) {
  testkit::write_file(dir / ".credentials.json", "{}");
  struct Case {
    Json sc;
    std::string state;
  };
  const Case cases[] = {
      {{{"status_exit", 1}, {"usage_subtype", "error"}}, "authenticated"},
      {{{"status_exit", 2}}, "unknown"},
      {{{"status_text", "{\"loggedIn\":tru"}}, "unknown"},
      {{{"status_hex", "7b226c6f67676564496e223a747275652c22656d61696c223a22ff227d"}}, "unknown"},  // bad UTF-8
  };
  for (const Case& c : cases) {
    scenario(c.sc);
    auto s = check();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->state, c.state) << c.sc.dump();
    EXPECT_FALSE(s->quota);
  }
}

TEST_F(ProbeCheck, NoLiveQuotaFallsBackToTheTurnReports) {
  testkit::write_file(dir / ".credentials.json", "{}");
  const std::uint64_t now = reda_vovu_zira::json::now_ms();
  Json stored = {{"five_hour",
                  {{"id", "five_hour"}, {"label", "x"}, {"duration_mins", 300}, {"state", "ok"}, {"observed_at_ms", now}}}};
  testkit::write_file(quota::reports::report_path(dir), stored.dump());

  // A usage probe that answers with an error, then ignores both the end of
  // its input and SIGTERM: it is waited for 1 s, signalled, then killed.
  scenario({{"usage_subtype", "error"}, {"ignore_term", true}, {"usage_hang", true}});
  const auto t0 = Clock::now();
  auto s = check();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->quota);
  EXPECT_EQ(s->quota->limits_source, "turn");
  EXPECT_EQ(s->quota->limits[0].label, "5-hour");
  EXPECT_EQ(starts().size(), 2u);

  // A status that leaves less than the threshold before the deadline: no
  // usage probe at all. The threshold sits 100 ms below the limit, which the
  // status's 300 ms always use up; the limit itself is long enough for a
  // loaded machine to start the stand-in and hear its answer.
  fs::remove(dir / "standin.log");
  limits.status = std::chrono::milliseconds(60000);
  limits.quota_threshold = limits.status - std::chrono::milliseconds(100);
  scenario({{"delay_ms", 300}, {"usage", usage_reply()}});
  s = check();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state, "authenticated");
  ASSERT_TRUE(s->quota);
  EXPECT_EQ(s->quota->limits_source, "turn");
  EXPECT_EQ(starts().size(), 1u);
}

}  // namespace probe_test
