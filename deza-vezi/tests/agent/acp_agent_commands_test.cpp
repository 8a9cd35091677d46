// `acp add`, `edit`, `install`, `check`, `ps`, `clean` and `catalog` through
// the program on temporary profiles: what each prints, its status, and what
// config.toml holds afterwards; `ps` and `clean` with marked `sleep` and
// python processes standing in for agents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/pty_support.hpp"
#include "edit/support.hpp"
#include "testkit/service.hpp"
#include "testkit/service_registry.hpp"

namespace acp_agent_commands_test {

namespace fs = std::filesystem;
using edit_test::Profile;

// Processes marked here are seen only by this file's scans, and only by this
// process's (so a suite beside another on the machine never sees the
// other's); the terminal test has a scope of its own, so that the two tests
// may run side by side.
const std::string kScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-agent-commands-test-" + std::to_string(::getpid());
// Each scope ends in this process's pid, e.g. pid 4242 gives "…-terminal-test-4242", so each
// marked process belongs to exactly one scope.
const std::string kTerminalScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-agent-commands-terminal-test-" + std::to_string(::getpid());
// The listing test's own scope: the agents the other commands here launch
// would otherwise show in its exact listing.
const std::string kPsScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-agent-commands-ps-test-" + std::to_string(::getpid());

// The program run is "deza-vezi-test" in the same directory as the program testkit reports.
std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

// `deza-vezi-test ARGS...` on the profile, registries on a closed loopback port.
testkit::RunResult run(const Profile& p, const std::vector<std::string>& args, std::vector<std::string> env = {},
                       const std::string& registry = "http://127.0.0.1:9") {
  std::vector<std::string> argv{test_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions opts;
  opts.env = std::move(env);
  // The caller's entries come first, then the profile directory and registry base, which every run
  // carries.
  opts.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
  opts.env.push_back("DEZA_VEZI_TEST_REGISTRY_BASE=" + registry);
  // The default scope is added only when the caller gave none, so the listing and terminal tests
  // keep their own scopes while every other run is still confined to this file's processes.
  const bool scoped = std::any_of(opts.env.begin(), opts.env.end(),
                                  [](const std::string& e) { return e.starts_with("DEZA_VEZI_TEST_SWEEP_SCOPE="); });
  if (!scoped) opts.env.push_back(std::string(kScope));
  return testkit::run(argv, opts);
}

// Appends an [[acp_agents]] entry running node on the test agent script with cwd /tmp; id "a",
// enabled false gives name "Agent a" and "enabled = false". The leading newline lets it follow
// existing text.
std::string sdk_agent_toml(const std::string& id, bool enabled) {
  return "\n[[acp_agents]]\nid = \"" + id + "\"\nname = \"Agent " + id + "\"\ncommand = \"node\"\nargs = [\"" +
         (testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs").string() + "\"]\ncwd = \"/tmp\"\n" +
         "enabled = " + (enabled ? "true" : "false") + "\n";
}

// Each marked process leads a group of its own, so a live member is the process itself.
bool alive(pid_t pid) { return !testkit::live_group_members(pid).empty(); }

// Whether the process ends within 5 s (a signal is delivered asynchronously).
bool ends(pid_t pid) {
  // 500 checks 10 ms apart make the 5 s; the first check that finds no live member returns true.
  for (int i = 0; i < 500; ++i) {
    if (!alive(pid)) return true;
    ::usleep(10000);
  }
  return false;
}

// A process carrying the agent marks; killed and reaped when dropped.
class Marked {
 public:
  Marked(std::vector<std::string> argv, const std::string& agent, const std::string& node,
         std::string_view scope = kScope) {
    // The child's environment holds only PATH, the two marks and the scope; a node pid that
    // belongs to no running process makes the child an orphan in the listing.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DEZA_VEZI_ACP_AGENT=" + agent,
                                    "DEZA_VEZI_ACP_NODE_PID=" + node, std::string(scope)};
    pid_ = testkit::spawn_logged(std::move(argv), env, dir_ / "marked.log", true);
  }
  ~Marked() {
    if (pid_ <= 0) return;  // never kill(-1)
    ::kill(pid_, SIGKILL);
    // Waiting after SIGKILL reaps the child, so no zombie of it is left behind.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A copy would kill and reap the same pid a second time.
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  pid_t pid() const { return pid_; }

 private:
  // The destructor body kills the process before the members are destroyed, so the temporary
  // directory holding its log goes only after the process is dead.
  testkit::TempDir dir_;
  pid_t pid_ = -1;
};

// Waits until the process shows its final command line (exec has happened).
void wait_exec(pid_t pid, std::string_view program) {
  // Up to 200 checks 10 ms apart, about 2 s. A failed read of cmdline is swallowed and retried;
  // after the last try it returns without failing, leaving the later assertions to show the
  // problem.
  for (int i = 0; i < 200; ++i) {
    try {
      if (testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(program) != std::string::npos) return;
    } catch (...) {
    }
    ::usleep(10000);
  }
}

// Standard output up to the footer on unmarked processes, which depends on
// what else runs on the machine.
std::string without_unmarked_footer(const std::string& out) {
  // Only a footer at the very end of the output is removed; its count varies with the machine.
  static const std::regex footer(
      "\n[0-9]+ other process\\(es\\) look like ACP agents but carry no deza-vezi mark — they belong to another tool "
      "on this machine\n$");
  return std::regex_replace(out, footer, "");
}

// Pads on the right to `width`; a longer string is kept whole, so "an-id-longer-than-sixteen"
// pushes the rest of its row to the right.
std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

TEST(AcpAgentCommands, PsListsOwnersAndCleanStopsOnlyOrphans) {
  Profile p;
  auto r = run(p, {"acp", "ps"}, {std::string(kPsScope)});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no marked process in the listing scope, `ps` prints only its empty message.
  EXPECT_EQ(without_unmarked_footer(r.out), "no agent processes started by deza-vezi are running\n");

  // A value above any pid Linux hands out, so no live node has it and processes marked with it are
  // orphans.
  const std::string dead_node = "4000000000";
  // 52 characters are kept, counted as characters: "é" is two bytes.
  std::vector<std::string> python{"/usr/bin/python3", "-c", "import time; time.sleep(30)", "éééééééééé"};
  // More zeros than fit: the command column keeps 52 characters, "/bin/sleep 30 " (14) plus
  // nineteen "0 " (38), which is the cut row expected below.
  Marked orphan({"/bin/sleep", "30", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                 "0", "0", "0", "0", "0", "0", "0"},
                "left-behind", dead_node, kPsScope);
  // The python row shows the character count: "/usr/bin/python3 -c import time; time.sleep(30) "
  // is 48 characters, so four "é" fill it to 52, where a count by bytes would keep only two.
  Marked wide(python, "an-id-longer-than-sixteen", dead_node, kPsScope);
  // Its node pid is this test's own, a live process, so it is listed as owned by "node <pid>" and
  // `clean` must leave it running.
  Marked owned({"/bin/sleep", "30"}, "served", std::to_string(::getpid()), kPsScope);
  // The listing must see each final command line, not that of the process before exec.
  wait_exec(orphan.pid(), "sleep");
  wait_exec(wide.pid(), "python3");
  wait_exec(owned.pid(), "sleep");

  r = run(p, {"acp", "ps"}, {std::string(kPsScope)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<pid_t, std::string>> rows = {
      {orphan.pid(), padded("left-behind", 16) + " " + padded("orphan", 10) + " " +
                         "/bin/sleep 30 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "},
      {wide.pid(), "an-id-longer-than-sixteen " + padded("orphan", 10) + " " +
                       "/usr/bin/python3 -c import time; time.sleep(30) éééé"},
      {owned.pid(), padded("served", 16) + " " + padded("node " + std::to_string(::getpid()), 10) + " /bin/sleep 30"},
  };
  // Sorted by pid, the order the expected listing requires.
  std::sort(rows.begin(), rows.end());
  // PID is 8 wide, AGENT 16, OWNER 10, one blank between columns, then the command.
  std::string expected = padded("PID", 8) + " " + padded("AGENT", 16) + " " + padded("OWNER", 10) + " COMMAND\n";
  for (const auto& [pid, rest] : rows) expected += padded(std::to_string(pid), 8) + " " + rest + "\n";
  // Only the two orphans are counted; the owned process is not.
  expected += "\n2 orphan(s) — their node is gone; `deza-vezi acp clean` stops them\n";
  // A release node started beside this test sweeps every scope and may take
  // the orphans first; then nothing of theirs is left to see.
  if (!alive(orphan.pid()) || !alive(wide.pid())) GTEST_SKIP() << "another node stopped the orphans first";
  EXPECT_EQ(without_unmarked_footer(r.out), expected);

  r = run(p, {"acp", "clean"}, {std::string(kPsScope)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each stopped orphan is reported with its id, pid and the dead node's pid.
  EXPECT_NE(r.out.find("stopped 'left-behind' (pid " + std::to_string(orphan.pid()) + ", left by node 4000000000)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("stopped 'an-id-longer-than-sixteen' (pid " + std::to_string(wide.pid()) +
                       ", left by node 4000000000)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ends(orphan.pid()));
  EXPECT_TRUE(ends(wide.pid()));
  // The process whose node is alive survives `clean`.
  EXPECT_TRUE(alive(owned.pid()));

  r = run(p, {"acp", "clean"}, {std::string(kPsScope)});
  ASSERT_EQ(r.status, 0) << r.err;
  // A second `clean` finds nothing, showing that the first stopped both orphans.
  EXPECT_EQ(r.out, "no orphaned agents to stop\n");
}

// Another process's marks and command line are outside text: raw through a
// pipe, made visible on a terminal.
TEST(AcpAgentCommands, PsMakesOutsideTextVisibleOnATerminal) {
  Profile p;
  // Both the agent mark and an argument carry an escape sequence, to test how outside text reaches
  // the output.
  Marked evil({"/usr/bin/python3", "-c", "import time; time.sleep(30)", "\x1b[31m"}, "red\x1b[31m",
              std::to_string(::getpid()), kTerminalScope);
  wait_exec(evil.pid(), "python3");
  auto r = run(p, {"acp", "ps"}, {std::string(kTerminalScope)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Through a pipe the raw bytes, escape included, are printed unchanged.
  EXPECT_NE(r.out.find("red\x1b[31m"), std::string::npos) << r.out;

  std::string program = test_program();
  std::string dir = "DEZA_VEZI_DIR=" + p.dir().string();
  std::string scope(kTerminalScope);
  pty_test::OnPty child([&] {
    std::vector<char*> argv{program.data(), const_cast<char*>("acp"), const_cast<char*>("ps"), nullptr};
    // On the pseudo-terminal the child gets only the profile directory and the scope as its
    // environment.
    std::vector<char*> envp{dir.data(), scope.data(), nullptr};
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails.
    return 127;
  });
  ASSERT_EQ(child.wait_exit(), 0);
  const std::string seen = child.all_text(std::chrono::seconds(5));
  EXPECT_NE(seen.find("red"), std::string::npos) << seen;
  EXPECT_NE(seen.find("time.sleep(30)"), std::string::npos) << seen;
  // The readable parts reach the terminal, but no escape byte does.
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
}

// The registry address is the closed default, so the cross-check fails and the listing ends in
// that note instead of a registry count.
TEST(AcpAgentCommands, CatalogOfflineMarksConfiguredAgentsAndNotesAnObsoletePin) {
  Profile p;
  p.write(
      "[[acp_agents]]\nid = \"codex\"\nname = \"Mine\"\ncommand = \"npx\"\n"
      "args = [\"-y\", \"@agentclientprotocol/codex-acp@1.2.0\"]\nenabled = true\n");
  auto r = run(p, {"acp", "catalog"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two leading blanks mark a row not configured on this profile; the configured marker takes
  // their place.
  EXPECT_TRUE(r.out.starts_with("Agents this node knows how to run (● = already configured here):\n\n  claude     "
                                "Claude Code      npx @agentclientprotocol/claude-agent-acp\n             Claude Code "
                                "has no native ACP mode"))
      << r.out;
  // The pin is compared as a version, not as text: 1.2.0 is older than 1.10.0, though "1.2.0"
  // sorts after "1.10.0" as a string.
  EXPECT_NE(r.out.find("\n● codex      Codex CLI        npx @agentclientprotocol/codex-acp   1.2.0 obsolete, "
                       "needs 1.10.0+\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(install it yourself)"), std::string::npos);
  EXPECT_NE(r.out.find("\nInstall one with `deza-vezi acp install <id>`.\n\n(could not cross-check against the ACP "
                       "registry: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(" more agent(s) are in the ACP registry"), std::string::npos);
  // The catalog output always ends in a newline.
  EXPECT_EQ(r.out.back(), '\n');
}

// An unreadable config.toml: `check` fails before any agent starts, and the
// catalog lists every row unmarked.
TEST(AcpAgentCommands, UnreadableConfiguration) {
  Profile p;
  p.write("this is [[ not toml\n");
  auto r = run(p, {"acp", "check", "a"});
  // `check` fails with status 1, nothing on standard output, and no "launched" line, since no
  // agent was started.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(r.err.find("launched"), std::string::npos);

  r = run(p, {"acp", "catalog"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The search starts after the first line because the header itself contains the marker.
  EXPECT_EQ(r.out.find("●", r.out.find('\n')), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  codex      Codex CLI "), std::string::npos) << r.out;
}

TEST(AcpAgentCommands, AddSavesAndReports) {
  Profile p;
  p.write("");
  // The command, one blank, then the arguments joined by one blank (none: a trailing blank).
  struct Case {
    std::string id;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"none", {}, "✓ configured 'X' — cat \n"},
      {"one", {"--arg", "-v"}, "✓ configured 'X' — cat -v\n"},
      {"x", {"--arg", "-v", "--arg", "b", "--arg", "--experimental-acp"}, "✓ configured 'X' — cat -v b --experimental-acp\n"},
  };
  testkit::RunResult r;
  for (const auto& c : cases) {
    // --no-check saves without launching `cat` as an agent.
    std::vector<std::string> words{"acp", "add", "--id", c.id, "--name", "X", "--command", "cat", "--no-check"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    r = run(p, words);
    ASSERT_EQ(r.status, 0) << c.id << ": " << r.err;
    EXPECT_EQ(r.out, c.line) << c.id;
    EXPECT_NE(p.read().find("id = \"" + c.id + "\""), std::string::npos) << c.id;
  }

  // A taken id: refused before anything is saved.
  const std::string before = p.read();
  r = run(p, {"acp", "add", "--id", "x", "--name", "X2", "--command", "/bin/true", "--no-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: an ACP agent with id 'x' already exists\n");
  // The refused add leaves config.toml byte for byte as it was.
  EXPECT_EQ(p.read(), before);

  // A command that cannot start: saved all the same, then the failure.
  r = run(p, {"acp", "add", "--id", "y", "--name", "Y", "--command", "/nonexistent/agent"});
  // Without --no-check the agent is saved, then checked: "Checking" comes first, then the
  // configured line, and the failed launch makes the status 1 while the entry stays.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Checking 'y'…\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ configured 'Y' — /nonexistent/agent \n")) << r.out;
  EXPECT_NE(r.err.find("error: spawn '/nonexistent/agent': "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n(the agent was saved — fix it and rerun `deza-vezi acp check y`)\n")) << r.err;
  EXPECT_NE(p.read().find("id = \"y\""), std::string::npos);
}

TEST(AcpAgentCommands, EditWithoutALaunchChangeSavesWithoutACheck) {
  Profile p;
  p.write("[[acp_agents]]\nid = \"x\"\nname = \"X\"\ncommand = \"/nonexistent/agent\"\nenabled = true\n");
  // Renaming is not a launch change, so no check runs even though the command does not exist.
  auto r = run(p, {"acp", "edit", "x", "--name", "Renamed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Checking"), std::string::npos);
  EXPECT_NE(r.out.find("x"), std::string::npos);
  EXPECT_NE(p.read().find("name = \"Renamed\""), std::string::npos);

  // A launch setting of a switched-off agent: saved, not checked.
  p.write("[[acp_agents]]\nid = \"x\"\nname = \"X\"\ncommand = \"/nonexistent/agent\"\nenabled = false\n");
  // --cwd is a launch setting, yet the agent is switched off, so it is saved unchecked.
  r = run(p, {"acp", "edit", "x", "--cwd", "/tmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Checking"), std::string::npos);
  EXPECT_NE(p.read().find("cwd = \"/tmp\""), std::string::npos);

  r = run(p, {"acp", "edit", "nope", "--name", "N"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no ACP agent with id 'nope' (see `deza-vezi acp list`)\n");
}

TEST(AcpAgentCommands, InstallLinesAndRefusals) {
  Profile p;
  p.write("");
  // --id "work" appends "(work)" to the name; --parallelism and --ask-tools each add a line to the
  // report.
  auto r = run(p, {"acp", "install", "claude", "--id", "work", "--no-pin", "--no-check", "--ask-tools",
                   "--parallelism", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ configured 'Claude Code (work)' — npx -y @agentclientprotocol/claude-agent-acp\n"
            "  it works on at most 2 conversation(s) at a time\n"
            "! each tool call it asks for goes to the Zolt thread (--ask-tools), and whoever answers there acts with "
            "your own rights\n");
  EXPECT_NE(p.read().find("name = \"Claude Code (work)\""), std::string::npos);

  // Already configured and on: nothing written, no check, both ids named.
  const std::string before = p.read();
  // Repeating the install of an agent already on writes nothing, even with --disabled, and points
  // to --force instead.
  r = run(p, {"acp", "install", "claude", "--id", "work", "--no-pin", "--disabled", "--ask-tools"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("'Claude Code (work)' is already configured and on. `deza-vezi acp install claude --id "
                                "work --force` moves it onto the current adapter.\n"))
      << r.out;
  EXPECT_EQ(p.read(), before);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Three refusals: an id dropped from the catalog, an unknown id (with the known ones listed),
  // and an invalid id containing a blank.
  const std::vector<Case> refusals = {
      {{"acp", "install", "gemini"}, "error: 'gemini' is no longer in the catalog — "},
      {{"acp", "install", "claud"},
       "error: no agent 'claud' in the catalog — known: claude, codex, qwen, copilot, auggie, qoder, opencode, "
       "openclaw, kimi, kiro, hermes, cline, kilo, droid, grok, codebuddy, dirac, dimcode, nova, glm, deepagents, pi, "
       "sigit, autohand, agoragentic, fast-agent, cursor, goose\n(see `deza-vezi acp catalog`)\n"},
      {{"acp", "install", "claude", "--id", "a b", "--no-pin"}, "error: "},
  };
  for (const Case& c : refusals) {
    r = run(p, c.args);
    // c.args[2] names the failing case: the catalog id.
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(p.read(), before);
  }
}

TEST(AcpAgentCommands, InstallDisabledThenSwitchOn) {
  Profile p;
  p.write("");
  // --disabled saves the entry switched off and says how to switch it on.
  auto r = run(p, {"acp", "install", "claude", "--no-pin", "--disabled"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ configured 'Claude Code' — npx -y @agentclientprotocol/claude-agent-acp\n"
            "  it is disabled — `deza-vezi acp enable claude` to serve it\n");
  EXPECT_NE(p.read().find("enabled = false"), std::string::npos);

  // A second install of the same id switches the existing entry on instead of replacing it, so its
  // other settings stay.
  r = run(p, {"acp", "install", "claude", "--no-pin", "--no-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ enabled 'Claude Code' — it was already configured, so its working directory, environment and "
            "permission policy are unchanged\n");
  EXPECT_NE(p.read().find("enabled = true"), std::string::npos);
}

TEST(AcpAgentCommands, CheckLaunchesADisabledAgentAndLeavesItOff) {
  Profile p;
  p.write(sdk_agent_toml("a", false));
  const std::string before = p.read();
  auto r = run(p, {"acp", "check", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An optional detail after the launch time and an optional "↳ it" line are allowed; the disabled
  // note must come last.
  static const std::regex shape(
      "✓ launched in [0-9]+\\.[0-9]s( — [^\n]*)?\n(  ↳ it [^\n]*\n)?"
      "✓ opened a session — 'Agent a' is ready to serve\n"
      "  ! it is disabled — `deza-vezi acp enable a` to serve it\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
  // Checking does not switch the agent on: config.toml is unchanged.
  EXPECT_EQ(p.read(), before);
  // The check's session lives in memory only: a node on this profile never
  // finds it in its conversation record.
  EXPECT_FALSE(fs::exists(p.dir() / "acp-turns"));

  r = run(p, {"acp", "check", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no ACP agent with id 'nope' (see `deza-vezi acp list`)\n");
}

TEST(AcpAgentCommands, UpdateMovesOnlyToANewerVersion) {
  // A local service stands in as the registry, with an empty agent list and a chosen package
  // version.
  testkit::Service service;
  testkit::ServiceRegistry registry(service);
  registry.set_document(reda_vovu_zira::json::Json::parse(R"({"agents":[]})"));
  registry.set_npm_version("@agentclientprotocol/codex-acp", "1.12.0");
  Profile p;
  p.write(
      "[[acp_agents]]\nid = \"codex\"\nname = \"Mine\"\ncommand = \"npx\"\n"
      "args = [\"-y\", \"@agentclientprotocol/codex-acp@1.12.0\"]\nenabled = true\n");
  const std::string before = p.read();
  auto r = run(p, {"acp", "update", "codex"}, {}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  // The served version equals the pin, so nothing is written.
  EXPECT_EQ(r.out, "'Mine' is already on 1.12.0, the version the registry serves\n");
  EXPECT_EQ(p.read(), before);

  registry.set_npm_version("@agentclientprotocol/codex-acp", "1.11.0");
  r = run(p, {"acp", "update", "codex"}, {}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  // An older served version (1.11.0 below the pinned 1.12.0) is never a move back.
  EXPECT_EQ(r.out, "'Mine' stays on 1.12.0 — the registry serves 1.11.0, which is not newer\n");
  EXPECT_EQ(p.read(), before);

  registry.set_npm_version("@agentclientprotocol/codex-acp", "1.13.0");
  // Only a newer version is pinned; --no-check keeps the agent from being launched.
  r = run(p, {"acp", "update", "codex", "--no-check"}, {}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ re-pinned 'Mine' — 1.12.0 → 1.13.0\n");
  EXPECT_NE(p.read().find("\"@agentclientprotocol/codex-acp@1.13.0\""), std::string::npos) << p.read();
}

}  // namespace acp_agent_commands_test
