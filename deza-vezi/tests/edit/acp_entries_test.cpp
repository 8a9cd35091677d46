// The `acp_agents` entries through the program: `acp rm`, `acp enable`,
// `acp disable` against golden before/after files, their refusals leaving
// the file byte for byte, and `acp list` with and without a live node, with
// pin notes that ask the registry only when an agent is pinned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/pty_support.hpp"
#include "edit/support.hpp"
#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/service_registry.hpp"

namespace {
namespace acp_entries_test {

using edit_test::golden;
using edit_test::Profile;

std::string test_program() {
  // The test build sits next to the program under test, in the same directory.
  return (std::filesystem::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// `deza-vezi-test ARGS...` on the profile, with the registries at `base`.
testkit::RunResult run_test_build(const Profile& p, const std::vector<std::string>& args, const std::string& base) {
  std::vector<std::string> argv{test_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions opts;
  // DEZA_VEZI_TEST_REGISTRY_BASE sends the test build's registry, npm and PyPI lookups to `base`.
  opts.env = {"DEZA_VEZI_DIR=" + p.dir().string(), "DEZA_VEZI_TEST_REGISTRY_BASE=" + base};
  return testkit::run(argv, opts);
}

// Each case starts from a fresh profile seeded with the agents golden. A success prints nothing
// and changes only the named entry, checked against a whole-file golden.
TEST(AcpEntries, SwitchesAndRemovalsTouchOnlyTheirTable) {
  struct Case {
    std::vector<std::string> args;
    std::string after;
  };
  const std::vector<Case> cases = {
      {{"acp", "rm", "helper-with-a-long-name"}, "acp-rm-helper.toml"},
      {{"acp", "disable", "codex"}, "acp-disable-codex.toml"},
      {{"acp", "enable", "claude"}, "acp-enable-claude.toml"},
      // Already on: written again, unchanged.
      {{"acp", "enable", "codex"}, "agents.toml"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(golden("agents.toml"));
    auto r = p.run(c.args);
    ASSERT_EQ(r.status, 0) << c.after << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.after;
    EXPECT_EQ(p.read(), golden(c.after)) << c.after;
  }
}

TEST(AcpEntries, AStringSwitchBecomesABoolean) {
  Profile p;
  // The switch is stored as the string "yes"; disable rewrites it as the boolean false.
  p.write("[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nenabled = \"yes\"\n");
  auto r = p.run({"acp", "disable", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.read(), "[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nenabled = false\n");
}

TEST(AcpEntries, RefusalsLeaveTheFileByteForByte) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string agents = golden("agents.toml");
  const std::string inline_array =
      "acp_agents = [{ id = \"a\", name = \"A\", command = \"x\", args = [], enabled = true }]\n";
  // Ids are matched exactly ("Codex" is not found). Rm's message lacks the `acp list` hint that
  // enable's message has. A file with no acp_agents table, or with an inline array, counts as
  // having no agents for these commands, though `acp list` reads the inline array.
  const std::vector<Case> cases = {
      {agents, {"acp", "rm", "nope"}, "no ACP agent with id 'nope'"},
      {agents, {"acp", "rm", "Codex"}, "no ACP agent with id 'Codex'"},
      {agents, {"acp", "enable", "nope"}, "no ACP agent with id 'nope' (see `deza-vezi acp list`)"},
      {"model = \"m\"\n", {"acp", "disable", "a"}, "no ACP agents configured"},
      {"model = \"m\"\n", {"acp", "rm", "a"}, "no ACP agents configured"},
      {inline_array, {"acp", "rm", "a"}, "no ACP agents configured"},
      {inline_array, {"acp", "enable", "a"}, "no ACP agents configured"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(c.file);
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(p.read(), c.file) << c.error;
  }
  // A file that does not parse: the parser's report, the file whole.
  Profile p;
  p.write("[[acp_agents]\nid = 1\n");
  auto r = p.run({"acp", "enable", "a"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 is a prefix test: only the start of the parser's report is fixed.
  EXPECT_EQ(r.err.rfind("error: parse " + p.file().string() + ": TOML parse error at line 1", 0), 0u) << r.err;
  EXPECT_EQ(p.read(), "[[acp_agents]\nid = 1\n");
}

TEST(AcpEntries, ListWithoutANode) {
  testkit::Service service;
  testkit::ServiceRegistry registry(service);
  Profile p;
  p.write(golden("agents.toml"));
  // The registry is down: the obsolete note needs none.
  registry.set_document_answer(testkit::HttpResponse::text(503, "down"));
  auto r = run_test_build(p, {"acp", "list"}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("acp-list-no-node.txt"));
  EXPECT_EQ(registry.document_requests(), 1u);
  EXPECT_EQ(p.read(), golden("agents.toml"));
}

TEST(AcpEntries, ListWithALiveNodeAndTheRegistry) {
  testkit::Service service;
  testkit::ServiceRegistry registry(service);
  // Registry versions for the two catalog adapters, so the listing can compare the seeded pins
  // against them.
  registry.set_document(reda_vovu_zira::json::Json::parse(
      R"({"version":"1.0.0","agents":[{"id":"claude-acp","name":"Claude","version":"0.7.1","distribution":{}},)"
      R"({"id":"codex-acp","name":"Codex","version":"1.12.0","distribution":{}}]})"));
  Profile p;
  p.write(golden("agents.toml") + "\n[[acp_agents]]\nid = \"kimi\"\nname = \"Kimi\"\ncommand = \"kimi\"\n"
                                  "args = [\"acp\"]\nauth_profile_id = \"work\"\nenabled = true\n\n"
                                  "[[acp_profiles]]\nid = \"work\"\nname = \"Work\"\nprovider = \"kimi\"\n"
                                  "storage_id = \"0123456789abcdef0123456789abcdef\"\n");
  // The agent's error comes from outside: its escape is shown, not sent.
  edit_test::write_live(p.dir(),
                        {{"codex", 3, false, "adapter exited\x1b[31m red", std::nullopt}, {"claude", 1, true, {}, {}}});
  // The kimi agent added above is attached to the 'work' profile in the listing.
  auto r = run_test_build(p, {"acp", "list"}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("acp-list-live.txt"));
  EXPECT_EQ(registry.document_requests(), 1u);
}

// A launch in progress reads "starting" without a note; an agent whose
// failure only mentions starting is an error with its note.
TEST(AcpEntries, ListShowsALaunchInProgressAsStarting) {
  Profile p;
  p.write("[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nenabled = true\n\n"
          "[[acp_agents]]\nid = \"b\"\nname = \"B\"\ncommand = \"y\"\nenabled = true\n");
  // A failure text of exactly "starting" is shown as the starting state; "exited while starting"
  // is an error.
  edit_test::write_live(p.dir(), {{"a", 4, false, "starting", std::nullopt},
                                  {"b", 5, false, "exited while starting", std::nullopt}});
  auto r = p.run({"acp", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[on ] a                  starting     deny            x \n"
            "[on ] b                  error        deny            y \n"
            "                         └ exited while starting\n");
}

TEST(AcpEntries, ListWithoutPinsNeverAsksTheRegistry) {
  testkit::Service service;
  testkit::ServiceRegistry registry(service);
  Profile p;
  p.write("[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"node\"\nargs = []\nenabled = true\n");
  auto r = run_test_build(p, {"acp", "list"}, service.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a live status file, a header says states are unknown and the state column stays blank.
  EXPECT_EQ(r.out,
            "(no node running — states unknown; start one with `deza-vezi run`)\n"
            "[on ] a                               deny            node \n");
  // No agent pins a package, so the service received no request of any kind.
  EXPECT_EQ(registry.requests(), 0u);

  Profile empty;
  r = empty.run({"acp", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A profile that was never written lists as having no agents.
  EXPECT_EQ(r.out, "no ACP agents configured (add one with `deza-vezi acp add`)\n");
}

TEST(AcpEntries, ListReadsAnInlineArrayAsTheNodeDoes) {
  Profile p;
  const std::string text =
      "acp_agents = [{ id = \"ä-agent\", name = \"A\", command = \"x\", args = [\"1\"], parallelism = 2, enabled = "
      "true }]\n";
  p.write(text);
  auto r = p.run({"acp", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Widths count characters: "ä-agent" is seven of them.
  EXPECT_EQ(r.out,
            "(no node running — states unknown; start one with `deza-vezi run`)\n"
            "[on ] ä-agent                         deny    par 2   x 1\n");
  EXPECT_EQ(p.read(), text);
}

TEST(AcpEntries, OnATerminalTheAgentsErrorIsMadeVisible) {
  Profile p;
  p.write(golden("agents.toml"));
  // The failure text carries an escape sequence and a bell, which must not reach the terminal.
  edit_test::write_live(p.dir(), {{"codex", 3, false, "adapter exited\x1b[31m red\x07", std::nullopt}});
  // The pinned agent makes the listing ask the registry: a closed port on loopback.
  std::string program = test_program();
  std::string dir = "DEZA_VEZI_DIR=" + p.dir().string();
  std::string base = "DEZA_VEZI_TEST_REGISTRY_BASE=http://127.0.0.1:9";
  // Runs the test build on a pseudo-terminal with only these two environment entries; 127 is the
  // exit code if execve fails.
  pty_test::OnPty child([&] {
    std::vector<char*> argv{program.data(), const_cast<char*>("acp"), const_cast<char*>("list"), nullptr};
    std::vector<char*> envp{dir.data(), base.data(), nullptr};
    ::execve(argv[0], argv.data(), envp.data());
    return 127;
  });
  ASSERT_EQ(child.wait_exit(), 0);
  const std::string seen = child.all_text(std::chrono::seconds(5));
  // The error line is still shown, but the escape and bell bytes are not.
  EXPECT_NE(seen.find("└ adapter exited"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x07'), std::string::npos) << seen;
}

}  // namespace acp_entries_test
}  // namespace
