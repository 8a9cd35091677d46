// The orphaned agent sweep against real processes carrying crafted marks:
// owners (this node, a live node, an orphan), marks that must not count, the
// unmarked count, processes of another user, the kill with its re-check, and
// the readers of environment blocks, command lines and stat records.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acp/sweep.hpp"

#include "acp_test.hpp"

namespace sweep_test {

namespace sweep = reda_vovu_zira::acp::sweep;
using namespace std::chrono_literals;

// A child that runs `argv` with exactly `env`; killed and reaped when dropped.
class Marked {
 public:
  Marked(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  ~Marked() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }
  // The process has been killed (a zombie now) or is gone.
  bool dead() const {
    auto record = acp_test::file_text("/proc/" + std::to_string(pid_) + "/stat");
    auto close = record.rfind(')');
    return close == std::string::npos || record[close + 2] == 'Z' || record[close + 2] == 'X';
  }

 private:
  pid_t pid_ = -1;
};

// The processes made here carry a scope of their own, and the scans here look
// only at that scope: a reap in this file never takes the left-behind agents
// of tests running beside it, nor they the processes made here.
constexpr const char* kScope = "sweep-test";

std::vector<std::string> marks(const std::string& agent, const std::string& node) {
  return {"PATH=/usr/bin:/bin", "DEZA_VEZI_ACP_AGENT=" + agent, "DEZA_VEZI_ACP_NODE_PID=" + node,
          std::string("DEZA_VEZI_TEST_SWEEP_SCOPE=") + kScope};
}

struct Scoped {
  Scoped() { sweep::set_scope(kScope); }
  ~Scoped() { sweep::set_scope(std::nullopt); }
};

const sweep::MachineAgent* find(const sweep::Scan& s, pid_t pid) {
  for (const auto& a : s.found)
    if (a.pid == static_cast<std::uint32_t>(pid)) return &a;
  return nullptr;
}

// Waits until the child has exec'd (its command line is the new program's).
void settle(const Marked& m, const std::string& argv0) {
  for (int i = 0; i < 500; ++i) {
    auto cmd = acp_test::file_text("/proc/" + std::to_string(m.pid()) + "/cmdline");
    if (cmd.rfind(argv0, 0) == 0) return;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(AcpSweep, ReadersOfMarksCommandsAndStat) {
  using std::string_literals::operator""s;
  EXPECT_EQ(sweep::parse_node_pid("123"), 123u);
  EXPECT_EQ(sweep::parse_node_pid("+123"), 123u);
  EXPECT_EQ(sweep::parse_node_pid("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-5", "12a", " 1", "4294967296", "++1"}) EXPECT_FALSE(sweep::parse_node_pid(bad)) << bad;

  auto m = sweep::read_marks("A=1\0DEZA_VEZI_ACP_AGENT=one\0DEZA_VEZI_ACP_NODE_PID=7\0DEZA_VEZI_ACP_AGENT=two\0"s);
  EXPECT_EQ(m.agent, "two");
  EXPECT_EQ(m.node, 7u);
  // The last launcher mark counts, an invalid one included.
  EXPECT_FALSE(sweep::read_marks("DEZA_VEZI_ACP_NODE_PID=7\0DEZA_VEZI_ACP_NODE_PID=x\0"s).node);
  // Entries that are not UTF-8 or have no "=" are skipped.
  auto odd = sweep::read_marks("DEZA_VEZI_ACP_AGENT=\xff\0DEZA_VEZI_ACP_AGENT\0"s);
  EXPECT_FALSE(odd.agent);
  EXPECT_EQ(sweep::command_of("node\0a\xff\0--x\0"s), "node --x");
  EXPECT_EQ(sweep::command_of(""), "");
  EXPECT_EQ(sweep::start_time_of("12 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20"), 987654u);
  EXPECT_FALSE(sweep::start_time_of("12 (a) S 1"));
}

TEST(AcpSweep, ScanTellsOwnersAndIgnoresBadMarks) {
  Scoped scoped;
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  Marked mine({"sleep", "30"}, marks("sw-mine", self));
  Marked live({"sleep", "30"}, marks("sw-live", "+" + parent));
  Marked orphan({"sleep", "30"}, marks("sw-orphan", "4000000000"));
  auto elsewhere_env = marks("sw-elsewhere", "4000000000");
  elsewhere_env.back() = "DEZA_VEZI_TEST_SWEEP_SCOPE=another-test";
  Marked elsewhere({"sleep", "30"}, elsewhere_env);
  std::vector<std::unique_ptr<Marked>> bad;
  for (const char* node : {"", "abc", "-5", "+", "4294967296"})
    bad.push_back(std::make_unique<Marked>(std::vector<std::string>{"bash", "-c", "exec -a sw-acp-bad sleep 30"},
                                           marks("sw-bad", node)));
  Marked other_user({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"},
                    marks("sw-other", "4000000000"));
  for (auto* m : {&mine, &live, &orphan, &elsewhere}) settle(*m, "sleep");
  for (auto& m : bad) settle(*m, "sw-acp-bad");
  settle(other_user, "sleep");

  auto s = sweep::scan();
  auto* a = find(s, mine.pid());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->agent, "sw-mine");
  EXPECT_EQ(a->owner, sweep::Owner::ThisNode);
  EXPECT_EQ(a->command, "sleep 30");
  ASSERT_NE(find(s, live.pid()), nullptr);
  EXPECT_EQ(find(s, live.pid())->owner, sweep::Owner::LiveNode);
  EXPECT_EQ(find(s, live.pid())->node, static_cast<std::uint32_t>(::getppid()));
  // A release program started by a test running beside this one sweeps every
  // scope, so it may have taken the orphan before this scan.
  if (const auto* o = find(s, orphan.pid())) {
    EXPECT_EQ(o->owner, sweep::Owner::Orphan);
  } else {
    EXPECT_TRUE(orphan.dead()) << "a live orphan is found";
  }
  for (auto& m : bad) EXPECT_EQ(find(s, m->pid()), nullptr);
  EXPECT_EQ(find(s, elsewhere.pid()), nullptr) << "another scope's marks are not this scan's";
  if (::geteuid() == 0) {
    EXPECT_EQ(find(s, other_user.pid()), nullptr) << "another user's marks are never read";
  }
  EXPECT_GE(s.unmarked, bad.size());
  EXPECT_TRUE(std::is_sorted(s.found.begin(), s.found.end(), [](auto& x, auto& y) { return x.pid < y.pid; }));
}

TEST(AcpSweep, ReapKillsOnlyCheckedOrphans) {
  Scoped scoped;
  acp_test::LogCapture logs("info");
  const std::string self = std::to_string(::getpid());
  Marked mine({"sleep", "30"}, marks("sw-keep", self));
  Marked orphan({"sleep", "30"}, marks("sw-reap", "4000000000"));
  Marked reused({"sleep", "30"}, marks("sw-reused", "4000000001"));
  Marked other_user({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"},
                    marks("sw-other", "4000000000"));
  for (auto* m : {&mine, &orphan, &reused, &other_user}) settle(*m, "sleep");

  // A pid whose start time no longer matches the scan's is never signalled.
  // (A release program started by a test running beside this one sweeps every
  // scope, so it may take an orphan made here first.)
  auto s = sweep::scan();
  if (auto* r = find(s, reused.pid())) {
    auto changed = *r;
    changed.started += 1;
    EXPECT_FALSE(sweep::kill_checked(changed));
    auto renamed = *r;
    renamed.agent = "someone-else";
    EXPECT_FALSE(sweep::kill_checked(renamed));
  } else {
    EXPECT_TRUE(reused.dead()) << "a live orphan is found";
  }
  // Another user's process with the same marks is not ours to kill.
  sweep::MachineAgent foreign{"sw-other", "sleep 30", static_cast<std::uint32_t>(other_user.pid()), 4000000000u,
                              sweep::Owner::Orphan, 0};
  EXPECT_FALSE(sweep::kill_checked(foreign));

  auto reaped = sweep::reap_orphans();
  bool saw = false;
  for (const auto& a : reaped) {
    EXPECT_EQ(a.owner, sweep::Owner::Orphan);
    saw |= a.pid == static_cast<std::uint32_t>(orphan.pid());
  }
  for (int i = 0; i < 500 && !orphan.dead(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(orphan.dead());
  EXPECT_FALSE(mine.dead());
  EXPECT_FALSE(other_user.dead());
  if (saw) {
    EXPECT_NE(logs.text().find("acp: killing an orphaned 'sw-reap' agent (pid " + std::to_string(orphan.pid()) +
                               ") left by node 4000000000"),
              std::string::npos);
  }
}

}  // namespace sweep_test
