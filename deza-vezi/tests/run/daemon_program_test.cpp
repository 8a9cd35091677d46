// `run --daemon` and `stop` through the real program: a detached node that
// serves the test service with the command's whole environment, refusals
// that touch nothing, and pids that are not this profile's node.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "pair/support.hpp"
#include "run/daemon.hpp"
#include "status/live.hpp"

namespace daemon_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pair_test::Bench;

// Kills a detached node a failed test left running.
struct Reaper {
  // Pids of nodes a test started. The destructor sends SIGKILL only to those that daemon::alive
  // still reports, so a node the test already stopped gets no signal.
  std::vector<pid_t> pids;
  // Runs at scope exit, including when a failed ASSERT returns early. That is why each test
  // records a pid as soon as it parses it, before its next assertion.
  ~Reaper() {
    for (pid_t p : pids)
      if (deza_vezi::daemon::alive(p)) ::kill(p, SIGKILL);
  }
};

// Returns the pid from the first line of a successful `run --daemon`, or nullopt when the output
// starts with anything else. The `^` anchors to the start of the whole output, so "deza-vezi is
// running (pid 4242), detached …" yields 4242.
std::optional<pid_t> started_pid(const std::string& out) {
  std::smatch m;
  // Static, so the pattern is compiled once however many times this is called.
  static const std::regex re(R"(^deza-vezi is running \(pid (\d+)\), detached from this terminal\.)");
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

// The complete expected stdout of a successful start, so one EXPECT_EQ checks every line and the
// log path too.
std::string success_text(pid_t pid, const fs::path& log) {
  return fmt::format(
      "deza-vezi is running (pid {}), detached from this terminal.\n  log:   {}\n  state: `deza-vezi status` · stop: "
      "`deza-vezi stop`\n",
      pid, log.string());
}

// A fresh status.json in `dir` naming `pid` as the running node.
void write_record(const fs::path& dir, pid_t pid) {
  // The record says running, with both timestamps set to now, so it reads as fresh and names `pid`
  // as this profile's node. Whether `stop` or `run` then acts on it is up to the checks they make
  // on the pid itself.
  deza_vezi::status::Live l;
  l.pid = static_cast<std::uint32_t>(pid);
  l.running = true;
  l.started_at = reda_vovu_zira::json::now_ms();
  l.updated_at = l.started_at;
  l.ws = "open";
  testkit::write_file(dir / "status.json", deza_vezi::status::to_text(l));
}

// The token is not stored but comes only from the environment, so a successful handshake shows the
// detached node kept the command's environment.
TEST(DaemonProgram, DetachedNodeServesWithTheWholeEnvironmentAndStops) {
  Bench b;
  b.write_config();
  // No stored token: the node can only have it from the inherited environment.
  b.extra_env = {"DEZA_VEZI_TOKEN=test-token"};
  Reaper reaper;
  auto r = b.run({"run", "--daemon"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto pid = started_pid(r.out);
  ASSERT_TRUE(pid) << r.out;
  // Recorded before any further assertion so the Reaper kills the node if a later check fails.
  reaper.pids.push_back(*pid);
  EXPECT_EQ(r.out, success_text(*pid, b.dir / "deza-vezi.log"));
  // getsid equal to the pid means the node leads its own session.
  EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own, away from the terminal's

  // The command has returned; the node goes on and connects with the token.
  auto hs = b.service.wait_handshake([](const testkit::Handshake& h) { return h.accepted(); }, 0, 20s);
  // The handshake arrives after `run` has already returned, so it comes from the detached node and
  // not from the command.
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->token, "test-token");

  // A second start while the first node lives is refused with status 1 and names the running pid.
  auto again = b.run({"run", "--daemon"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            fmt::format("error: a node is already running for this profile (pid {}) — `deza-vezi stop` ends it\n", *pid));

  auto stopped = b.run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, fmt::format("stopped (pid {}).\n", *pid));
  // Checked straight after `stop` returns, so `stop` has waited for the process to end and did not
  // just send a signal.
  EXPECT_FALSE(deza_vezi::daemon::alive(*pid));
  // Its orderly shutdown marked the record stopped.
  EXPECT_EQ(pair_test::live_status(b).value("running", true), false);

  // Stopping when nothing runs counts as success with status 0 and prints a plain notice.
  auto none = b.run({"stop"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no node is running for this profile.\n");
}

TEST(DaemonProgram, NodeThatExitsAtOnceShowsTheEndOfItsLog) {
  Bench b;
  b.write_config();  // no token anywhere: the node refuses to run
  std::string earlier;
  // Twenty earlier lines, so the error can show only a window of them.
  for (int i = 1; i <= 20; ++i) earlier += fmt::format("earlier line {}\n", i);
  testkit::write_file(b.dir / "deza-vezi.log", earlier);
  auto r = b.run({"run", "--daemon"});
  EXPECT_EQ(r.status, 1);
  const fs::path log = b.dir / "deza-vezi.log";
  std::string tail;
  for (int i = 14; i <= 20; ++i) tail += fmt::format("earlier line {}\n", i);
  tail += "error: not paired — run `deza-vezi pair` first";
  EXPECT_EQ(r.err, fmt::format("error: the node exited at once (exit status: 1) — the end of {}:\n{}\n", log.string(), tail));
  // The log is appended to, never truncated.
  EXPECT_EQ(testkit::read_file(log).substr(0, earlier.size()), earlier);
}

TEST(DaemonProgram, LogThatIsADirectory) {
  Bench b;
  b.write_config();
  b.store_token("test-token");
  // A directory where the log file goes makes the open fail before any node is spawned.
  fs::create_directories(b.dir / "deza-vezi.log");
  auto r = b.run({"run", "--daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: open {}: Is a directory\n", (b.dir / "deza-vezi.log").string()));
  // No handshake at all confirms nothing was started.
  EXPECT_TRUE(b.service.handshakes().empty());
}

TEST(DaemonProgram, TwoAtOnceGiveOneNode) {
  Bench b;
  b.write_config();
  b.store_token("test-token");
  Reaper reaper;
  testkit::RunResult first, second;
  // Two starts on the same profile run at the same time: one on this thread, one on the main
  // thread.
  std::thread t([&] { first = b.run({"run", "--daemon"}); });
  second = b.run({"run", "--daemon"});
  t.join();
  for (auto* r : {&first, &second})
    if (auto p = started_pid(r->out)) reaper.pids.push_back(*p);
  // Exactly one of the two printed a started pid.
  ASSERT_EQ(reaper.pids.size(), 1u) << first.out << first.err << second.out << second.err;
  // The loser is whichever of the two did not exit with 0.
  const auto& lost = first.status == 0 ? second : first;
  EXPECT_EQ(lost.status, 1);
  // Either refusal is accepted, because the loser can be stopped before it spawns a node or after
  // its own node has exited at once.
  EXPECT_TRUE(lost.err.find("a node is already running for this profile") != std::string::npos ||
              lost.err.find("the node exited at once") != std::string::npos)
      << lost.err;
  auto stopped = b.run({"stop"});
  EXPECT_EQ(stopped.out, fmt::format("stopped (pid {}).\n", reaper.pids[0]));
}

TEST(DaemonProgram, RecordsThatNameNoNodeOfThisProfile) {
  Bench b;
  b.write_config();
  b.store_token("test-token");
  Reaper reaper;

  // A dead pid from a crash less than a minute ago.
  const pid_t dead = ::fork();
  // The child leaves at once and the parent reaps it, so the pid names no process, not even a
  // zombie, even though the record calls it fresh.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  write_record(b.dir, dead);
  auto none = b.run({"stop"});
  EXPECT_EQ(none.out, "no node is running for this profile.\n");

  // A live pid that is some other process: never signalled.
  const pid_t other = testkit::spawn_logged({"/bin/sleep", "30"}, {"PATH=/usr/bin:/bin"}, b.home / "sleep.log");
  ASSERT_GT(other, 0);
  write_record(b.dir, other);
  none = b.run({"stop"});
  EXPECT_EQ(none.out, "no node is running for this profile.\n");
  // The unrelated `sleep` is still alive.
  EXPECT_TRUE(deza_vezi::daemon::alive(other));
  // waitpid with WNOHANG returns 0 only while the child has not exited, so no signal from `stop`
  // ended it.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);

  // Neither blocks a start.
  auto r = b.run({"run", "--daemon"});
  // Neither the dead pid nor the foreign pid in the record blocks a new start.
  ASSERT_EQ(r.status, 0) << r.err;
  auto pid = started_pid(r.out);
  ASSERT_TRUE(pid);
  reaper.pids.push_back(*pid);
  EXPECT_EQ(b.run({"stop"}).out, fmt::format("stopped (pid {}).\n", *pid));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A stand-in node: holds the profile's run lock; on SIGTERM it exits, or
// (mode "ignore") ignores it.
pid_t lock_holder(const fs::path& profile, const fs::path& log, const std::string& mode) {
  // The script opens argv[1] and takes an exclusive flock on it, then sleeps holding it. "ignore"
  // sets SIGTERM to SIG_IGN. "slow" exits one second after SIGTERM. Any other mode, such as
  // "exit", keeps the default action, so SIGTERM ends it.
  const std::string script = R"PY(
import fcntl, signal, sys, time
f = open(sys.argv[1], "w")
fcntl.flock(f, fcntl.LOCK_EX)
if sys.argv[2] == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
elif sys.argv[2] == "slow":
    def finish(*_):
        time.sleep(1)
        sys.exit(0)
    signal.signal(signal.SIGTERM, finish)
time.sleep(120)
)PY";
  // Starts from a fixed PATH and replaces it with this process's PATH entry when there is one.
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (char** e = ::environ; *e; ++e)
    if (std::string(*e).rfind("PATH=", 0) == 0) env[0] = *e;
  const pid_t pid = testkit::spawn_logged({"/usr/bin/python3", "-c", script, (profile / "run.lock").string(), mode}, env, log);
  // Waits until the holder really has the lock, so the caller's stop or start cannot race python's
  // start-up.
  pair_test::eventually([&] { return deza_vezi::daemon::holds_lock(pid, profile / "run.lock") == deza_vezi::daemon::Holds::yes; }, 20s);
  return pid;
}

TEST(DaemonProgram, NodeOfTheOsServiceIsLeftAlone) {
  Bench b;
  b.write_config();
  b.store_token("test-token");
  fs::create_directories(b.user_unit().parent_path());
  // A user unit whose Environment line names this profile's directory. That is what marks the lock
  // holder as the OS service's node.
  testkit::write_file(b.user_unit(), "[Service]\nEnvironment=DEZA_VEZI_DIR=" + b.dir.string() + "\n");
  // In "exit" mode any SIGTERM would end the holder, so its survival below proves no signal was
  // sent.
  const pid_t holder = lock_holder(b.dir, b.home / "holder.log", "exit");
  ASSERT_GT(holder, 0);
  write_record(b.dir, holder);

  auto r = b.run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: this node (pid {}) runs under the OS service, which would restart it — "
                               "`deza-vezi service uninstall` takes it off the air\n",
                               holder));
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0);  // no signal reached it

  // Starting is refused too while the OS service's node holds the profile.
  auto start = b.run({"run", "--daemon"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err,
            "error: the OS service runs this node — `deza-vezi service restart` applies a change, `deza-vezi service "
            "uninstall` takes it off the air\n");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The long waits, in-process with shortened limits.
class DaemonWaits : public ::testing::Test {
 protected:
  testkit::TempDir home;
  fs::path dir = home / "profile";
  // Restores the variables SetUp changes once each test ends.
  testkit::EnvGuard env;
  // The in-process calls resolve the profile from DEZA_VEZI_DIR. HOME and XDG_CONFIG_HOME are
  // pointed into the temporary directory so nothing outside it is read or written.
  void SetUp() override {
    fs::create_directories(dir);
    env.set("DEZA_VEZI_DIR", dir.string());
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "xdg").string());
  }
};

TEST_F(DaemonWaits, NodeThatNeverPublishesIsReportedAndLeftRunning) {
  // This node never writes status.json; it only execs `sleep`.
  testkit::write_file(home / "quiet-node", "#!/bin/sh\nexec sleep 30\n");
  // owner_all includes the execute bit, so the script can be run.
  fs::permissions(home / "quiet-node", fs::perms::owner_all);
  deza_vezi::daemon::Limits limits;
  // 300 ms is printed as "0.3s" in the error below.
  limits.publish = 300ms;
  limits.poll = 20ms;
  auto r = deza_vezi::daemon::start_program(home / "quiet-node", limits);
  ASSERT_FALSE(r.ok());
  std::smatch m;
  const std::string error = r.error();
  ASSERT_TRUE(std::regex_match(error, m, std::regex(R"(the node \(pid (\d+)\) has not published its status after 0\.3s — see (.*))")))
      << error;
  EXPECT_EQ(m[2].str(), (dir / "deza-vezi.log").string());
  const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
  // Not publishing is reported, but the node is left running.
  EXPECT_TRUE(deza_vezi::daemon::alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DaemonWaits, NodeThatIgnoresSigtermIsReportedNotKilled) {
  const pid_t holder = lock_holder(dir, home / "holder.log", "ignore");
  ASSERT_GT(holder, 0);
  write_record(dir, holder);
  deza_vezi::daemon::Limits limits;
  // 500 ms is printed as "0.5s" in the error below.
  limits.stop = 500ms;
  limits.poll = 20ms;
  auto r = deza_vezi::daemon::stop(limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("the node (pid {}) is still up 0.5s after SIGTERM — it may be finishing a turn; "
                                   "`deza-vezi status` says what it is doing, `kill -9 {}` forces it",
                                   holder, holder));
  // Still running after the wait: `stop` did not fall back to SIGKILL.
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0);  // still running: no SIGKILL
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The "slow" holder needs about one second after SIGTERM. With a 20 s limit, `stop` must wait for
// it and still succeed.
TEST_F(DaemonWaits, NodeFinishingATurnIsWaitedFor) {
  const pid_t holder = lock_holder(dir, home / "holder.log", "slow");
  ASSERT_GT(holder, 0);
  write_record(dir, holder);
  deza_vezi::daemon::Limits limits;
  limits.stop = 20s;
  limits.poll = 20ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = deza_vezi::daemon::stop(limits);
  EXPECT_TRUE(r.ok()) << r.error();
  // 900 ms rather than 1 s leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  ::waitpid(holder, nullptr, 0);
}

TEST(DaemonLogTail, LastEightLines) {
  testkit::TempDir d;
  struct Case {
    std::string text, tail;
  } cases[] = {
      {"a\nb\nc\n", "a\nb\nc"},
      {"a\nb\nc", "a\nb\nc"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "3\n4\n5\n6\n7\n8\n9\n10"},
      {"", ""},
  };
  for (const auto& c : cases) {
    testkit::write_file(d / "log", c.text);
    EXPECT_EQ(deza_vezi::daemon::log_tail(d / "log"), c.tail) << c.text;
  }
  // A missing file and a directory both give an empty tail rather than an error.
  EXPECT_EQ(deza_vezi::daemon::log_tail(d / "missing"), "");
  EXPECT_EQ(deza_vezi::daemon::log_tail(d.path()), "");
}

}  // namespace daemon_program_test
