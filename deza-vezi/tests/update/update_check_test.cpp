// The availability check where it shows: the node's one notice at start-up
// and the status report's "update" state, from a signed manifest on the
// local test service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pair/support.hpp"
#include "support.hpp"

namespace update_check_test {

namespace fs = std::filesystem;
using update_test::Json;
using namespace std::chrono_literals;

// The test build's node on the offer's profile, logging at info level.
class NodeRun {
 public:
  // Builds the node's environment from the test's own, dropping every DEZA_VEZI_*, SPDLOG_*, HOME,
  // XDG_CONFIG_HOME and PATH entry so that only the bench's values apply; the bench's own SPDLOG_
  // entries are skipped too, and info level with styling off is added last, so plain info lines
  // reach the log.
  NodeRun(const pair_test::Bench& b, fs::path log) : log_(std::move(log)) {
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) {
      const std::string entry = *e;
      // For an entry without '=', find returns npos and substr keeps the whole entry as the name,
      // so such an entry is still filtered by name.
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DEZA_VEZI_", 0) == 0 || name.rfind("SPDLOG_", 0) == 0 || name == "HOME" ||
          name == "XDG_CONFIG_HOME" || name == "PATH")
        continue;
      env.push_back(entry);
    }
    for (const auto& e : b.env())
      if (e.rfind("SPDLOG_", 0) != 0) env.push_back(e);
    env.push_back("SPDLOG_LEVEL=info");
    env.push_back("SPDLOG_STYLE=never");
    pid_ = testkit::spawn_logged({pair_test::test_program(), "run"}, env, log_);
  }
  // Only a node that stop() has not reaped is killed and waited for here, so a failed assertion
  // never leaves a node running after the test.
  ~NodeRun() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const { return pair_test::slurp(log_); }
  // SIGTERM, then the exit status (none after 20 s).
  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    // Polls waitpid without blocking; the status is the exit code on a normal exit or 128 plus the
    // signal number otherwise (SIGKILL gives 137). If the wait times out, exit_ stays empty,
    // stop() returns no value and the destructor still kills the node.
    pair_test::eventually([&] {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    });
    return exit_;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// Points the bench's manifest address at a route on the bench's own service, so b.service's
// request log records every manifest fetch.
struct Offer {
  pair_test::Bench b;
  testkit::FileRoutes files{b.service, "/releases"};
  testkit::TempDir work;
  Offer() {
    b.write_config();
    b.extra_env = {"DEZA_VEZI_MANIFEST_URL=" + files.url("radi-latest.json")};
  }
  void offer(const std::string& version) {
    // The manifest carries only a version and no platforms, which is all the availability check
    // reads.
    update_test::publish_signed(files, work.path(), Json{{"version", version}}.dump());
  }
};

TEST(UpdateCheck, TheNodeLogsOneNoticeForANewerBuild) {
  Offer o;
  o.b.store_token("test-token");
  o.offer("9.0.0");
  NodeRun node(o.b, o.b.home / "node.log");
  // The notice must match exactly, including 0.30.1, the version the test build reports.
  const std::string notice = "a newer deza-vezi is available: 9.0.0 (you have 0.30.1). Run `deza-vezi update`.";
  ASSERT_TRUE(pair_test::eventually([&] { return node.log().find(notice) != std::string::npos; })) << node.log();
  ASSERT_TRUE(pair_test::eventually([&] { return node.log().find("deza-vezi running.") != std::string::npos; }));
  EXPECT_EQ(node.stop(), 0);
  const std::string log = node.log();
  // find and rfind return the same position only when the notice occurs once; the earlier
  // assertion already rules out zero.
  EXPECT_EQ(log.find(notice), log.rfind(notice)) << "once per start";
  // The manifest and its signature were each asked for once.
  std::size_t manifests = 0;
  // Only the exact manifest path is counted; the signature's path ends in .minisig and does not
  // match.
  for (const auto& r : o.b.service.http_requests()) manifests += r.path == "/releases/radi-latest.json";
  EXPECT_EQ(manifests, 1u);
}

TEST(UpdateCheck, NoNoticeWhenNothingNewerOrTheCheckFails) {
  // Both passes offer the running version; in the false pass the signature is removed too, so the
  // check fails instead of finding nothing newer, and neither outcome may log a notice.
  for (const bool signed_ok : {true, false}) {
    Offer o;
    o.b.store_token("test-token");
    o.offer("0.30.1");
    if (!signed_ok) o.files.remove("radi-latest.json.minisig");
    NodeRun node(o.b, o.b.home / "node.log");
    ASSERT_TRUE(pair_test::eventually([&] { return node.log().find("deza-vezi running.") != std::string::npos; }));
    // Waits for a request to the manifest or its signature, so a missing notice cannot simply mean
    // that the check had not run yet.
    ASSERT_TRUE(pair_test::eventually([&] {
      for (const auto& r : o.b.service.http_requests())
        if (r.path.find("radi-latest.json") != std::string::npos) return true;
      return false;
    }));
    EXPECT_EQ(node.stop(), 0);
    EXPECT_EQ(node.log().find("a newer deza-vezi is available"), std::string::npos) << node.log();
  }
}

TEST(UpdateCheck, StatusReportShowsTheCheck) {
  struct Case {
    std::string name;
    std::function<void(Offer&)> arrange;
    Json update;
    std::string line;
  } cases[] = {
      {"newer", [](Offer& o) { o.offer("9.0.0"); }, Json{{"state", "available"}, {"version", "9.0.0"}},
       "↑ 9.0.0 available — `deza-vezi update`"},
      {"same", [](Offer& o) { o.offer("0.30.1"); }, Json{{"state", "latest"}}, "(latest)"},
      {"unsigned",
       [](Offer& o) {
         o.offer("9.0.0");
         o.files.remove("radi-latest.json.minisig");
       },
       Json{{"state", "unchecked"}}, ""},
      {"no version", [](Offer& o) { update_test::publish_signed(o.files, o.work.path(), "{}"); },
       Json{{"state", "unchecked"}}, ""},
  };
  // Each case gets a fresh Offer; its "update" object must equal the expected one exactly, so an
  // extra key such as a version beside "latest" fails the case.
  for (auto& c : cases) {
    Offer o;
    c.arrange(o);
    auto r = o.b.run({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = reda_vovu_zira::json::parse(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    EXPECT_EQ((*doc)["update"], c.update) << c.name;
    // The text report is checked only when a line is given; for the "unchecked" cases nothing is
    // asserted about it.
    if (!c.line.empty()) {
      auto text = o.b.run({"status"});
      EXPECT_NE(text.out.find(c.line), std::string::npos) << c.name << text.out;
    }
  }
}

}  // namespace update_check_test
