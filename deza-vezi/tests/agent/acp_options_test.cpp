// `acp options` through the program with the SDK test agent on temporary
// profiles: the exact settings listing, the probe session's close (answered,
// unsupported, never answered), the failure rows, and that no agent process
// outlives the command. The layout rules themselves are checked on the
// rendering function with a table of options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "acp/types.hpp"
#include "agent/acp_command_support.hpp"
#include "agent/options.hpp"
#include "edit/support.hpp"
#include "json.hpp"
#include "run/acp_frames_support.hpp"
#include "testkit/testkit.hpp"

namespace acp_options_test {

namespace fs = std::filesystem;
namespace opts = deza_vezi::acp::options;
using acp_command_support::agent_toml;
using acp_command_support::messages;
using acp_command_support::test_program;
using edit_test::Profile;
using reda_vovu_zira::json::Json;

const std::string kScope = "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-options-test-" + std::to_string(::getpid());
constexpr std::string_view kProbed =
    "\n(read by opening a probe session, then giving it back — no Zolt conversation involved)\n";

testkit::RunResult run(const Profile& p, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv{test_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions o;
  o.env = std::move(env);
  o.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
  o.env.push_back("DEZA_VEZI_TEST_REGISTRY_BASE=http://127.0.0.1:9");
  o.env.push_back(std::string(kScope));
  return testkit::run(argv, o);
}

// Standard output after the launch's timing line and runtime note.
std::string after_launch(const std::string& out) {
  static const std::regex launch("^✓ launched in [0-9]+\\.[0-9]s( — [^\n]*)?\n(  ↳ it [^\n]*\n)?");
  std::smatch m;
  if (!std::regex_search(out, m, launch)) return "(no launch line) " + out;
  return m.suffix().str();
}

// No agent process with this id is left. The tests of this file share a
// scope and run side by side, so each looks for its own agent's row only.
void expect_no_agent_left(const Profile& p, const std::string& id) {
  auto r = run(p, {"acp", "ps"});
  for (const std::string& agent : acp_command_support::listed_agents(r.out)) EXPECT_NE(agent, id) << r.out;
}

// ---- the layout --------------------------------------------------------------

TEST(AcpOptionsLayout, OptionsChoicesModesAndSource) {
  struct Case {
    const char* name;
    const char* options;  // nullptr: absent
    const char* modes;    // nullptr: absent
    bool probed;
    std::string expected;
  };
  const std::string spaces19(19, ' ');
  const std::vector<Case> cases = {
      {"ids of different byte lengths; groups opened one level; non-string values",
       R"([{"id":"model","type":"select","currentValue":"fast","options":[
             {"name":"g","options":[{"value":"fast"},{"value":"slów"}]},{"value":"top"},{"value":5},
             {"name":"outer","options":[{"value":"inner","options":[{"value":"deep"}]},{"options":[{"value":"x"}]}]}]},
           {"id":"thinking","type":"boolean","currentValue":true},
           {"id":"é","type":"a-very-long-type","options":[{"name":"no value"}]},
           {"id":"n","type":"number","currentValue":42,"options":[]}])",
       R"({"currentModeId":"ask","availableModes":[{"id":"ask"},{"name":"no id"},{"id":"code"}]})", true,
       "\nmodel    select    fast\n" + spaces19 + "fast · slów · top · inner\nthinking boolean   true\n"
       "é        a-very-long-type \nn        number    42\n\nmodes: ask (ask · code)\n" + std::string(kProbed)},
      {"no string ids: lines begin with one space; other values as compact JSON",
       R"([{"id":7,"type":"x","currentValue":{"a":[1,"b"]}},{"currentValue":null,"options":[{"value":"v"}]}])",
       nullptr, false,
       "\n x         {\"a\":[1,\"b\"]}\n           null\n           v\n"
       "\n(read from what a session already reported — no Zolt conversation involved)\n"},
      {"modes without options; no current mode; no string mode ids", nullptr,
       R"({"availableModes":[{"id":1},"code"]})", true,
       "\nthis agent exposes no configuration options\n\nmodes: ?\n" + std::string(kProbed)},
      {"an empty list, modes that are not an object", "[]", "[]", true,
       "\nthis agent exposes no configuration options\n\nmodes: ?\n" + std::string(kProbed)},
      {"options that are not a list", R"({"id":"model"})", nullptr, true,
       "\nthis agent exposes no configuration options\n" + std::string(kProbed)},
      {"an empty mode list shows the current mode alone", nullptr,
       R"({"currentModeId":"code","availableModes":[]})", true,
       "\nthis agent exposes no configuration options\n\nmodes: code\n" + std::string(kProbed)},
  };
  for (const Case& c : cases) {
    reda_vovu_zira::acp::types::AgentConfigOptions s;
    if (c.options != nullptr) s.config_options = Json::parse(c.options);
    if (c.modes != nullptr) s.modes = Json::parse(c.modes);
    s.probed = c.probed;
    EXPECT_EQ(opts::render(s, false), c.expected) << c.name;
  }
}

// On a terminal the agent's control characters are made visible; piped they stay.
TEST(AcpOptionsLayout, AgentTextIsMadeVisibleOnlyOnATerminal) {
  const Json option =
      Json::parse(R"({"id":"m\u001b[1m","type":"t","currentValue":"a\u0007","options":[{"value":"\u009b"}]})");
  EXPECT_EQ(opts::option_lines(option, 5, false), "m\x1b[1m t         a\x07\n                \xc2\x9b\n");
  EXPECT_EQ(opts::option_lines(option, 5, true), "m\\x1b[1m t         a\\x07\n                \\u009b\n");
}

// ---- through the program -------------------------------------------------------

TEST(AcpOptionsCommand, ListsWhatAProbeSessionReportedAndClosesIt) {
  testkit::TempDir work;
  const fs::path log = work.path() / "agent.log";
  Profile p;
  // Switched off in config.toml: launched for the command all the same.
  p.write(agent_toml("a",
                     "ACP_TEST_LOG = \"" + log.string() +
                         "\", ACP_TEST_SESSION_CLOSE = \"1\", ACP_TEST_CONFIG_OPTIONS = "
                         R"('[{"id":"model","type":"select","currentValue":"fast","options":[{"value":"fast"},)"
                         R"({"value":"slow"}]},{"id":"thinking","type":"boolean","currentValue":true}]', )"
                         R"(ACP_TEST_MODES = '{"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code"}]}')",
                     false));
  const std::string before = p.read();
  auto r = run(p, {"acp", "options", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_launch(r.out), "\nmodel    select    fast\n                   fast · slow\n"
                                 "thinking boolean   true\n\nmodes: ask (ask · code)\n" +
                                     std::string(kProbed));
  EXPECT_EQ(messages(r.err), "") << r.err;
  EXPECT_EQ(p.read(), before);
  // The probe session was opened without directories or servers and given back.
  const auto opened = acp_frames_support::agent_log(log, "session/new");
  const auto closed = acp_frames_support::agent_log(log, "session/close");
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(opened[0]["params"].value("mcpServers", Json::array()), Json::array());
  EXPECT_TRUE(closed[0]["params"]["sessionId"].is_string());
  expect_no_agent_left(p, "a");
}

// No options, no modes, no session/close: the probe is forgotten locally.
TEST(AcpOptionsCommand, AnAgentWithoutSettingsOrClose) {
  testkit::TempDir work;
  const fs::path log = work.path() / "agent.log";
  Profile p;
  p.write(agent_toml("b", "ACP_TEST_LOG = \"" + log.string() + "\""));
  auto r = run(p, {"acp", "options", "b"}, {"SPDLOG_LEVEL=debug"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_launch(r.out), "\nthis agent exposes no configuration options\n" + std::string(kProbed));
  EXPECT_EQ(messages(r.err), "") << r.err;
  EXPECT_NE(r.err.find(" has no session/close — forgot "), std::string::npos) << r.err;
  EXPECT_TRUE(acp_frames_support::agent_log(log, "session/close").empty());
  EXPECT_FALSE(fs::exists(p.dir() / "acp-turns"));
  expect_no_agent_left(p, "b");
}

// A close the agent never answers: a warning after the (shortened) limit,
// the settings all the same, and the agent stopped.
TEST(AcpOptionsCommand, ACloseNeverAnsweredOnlyWarns) {
  Profile p;
  p.write(agent_toml("c", R"(ACP_TEST_SESSION_CLOSE = "1", ACP_TEST_SILENT_CLOSE = "1", )"
                          R"(ACP_TEST_MODES = '{"currentModeId":"ask"}')"));
  auto r = run(p, {"acp", "options", "c"}, {"DEZA_VEZI_TEST_ACP_MANAGEMENT_MS=300"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_launch(r.out),
            "\nthis agent exposes no configuration options\n\nmodes: ask\n" + std::string(kProbed));
  EXPECT_NE(r.err.find("acp: 'c' would not close the config probe session: session/close timed out\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(messages(r.err), "") << r.err;
  expect_no_agent_left(p, "c");
}

TEST(AcpOptionsCommand, FailuresPrintNoListing) {
  Profile p;
  p.write(agent_toml("login", R"(ACP_TEST_AUTH_REQUIRED = "1")") +
          "\n[[acp_agents]]\nid = \"broken\"\nname = \"Broken\"\ncommand = \"/nonexistent/agent\"\nenabled = true\n");

  auto r = run(p, {"acp", "options", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no ACP agent with id 'nope' (see `deza-vezi acp list`)\n");

  r = run(p, {"acp", "options", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(messages(r.err).starts_with("error: spawn '/nonexistent/agent': ")) << r.err;

  // The probe session cannot be opened: the launch line only, then the error.
  r = run(p, {"acp", "options", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_launch(r.out), "");
  EXPECT_EQ(messages(r.err), "error: Authentication required (code -32000)\n") << r.err;
  expect_no_agent_left(p, "login");

  Profile unreadable;
  unreadable.write("this is [[ not toml\n");
  r = run(unreadable, {"acp", "options", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

}  // namespace acp_options_test
