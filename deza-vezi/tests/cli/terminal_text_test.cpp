// Text from outside on the operator's terminal: a whole `deza-vezi run` on a
// real pseudo-terminal, with a local MCP server whose start-up error and a
// service whose tool name carry escape sequences. On the terminal they arrive
// made visible; in the log file they stay as they came.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../run/node_support.hpp"
#include "pty_support.hpp"

namespace terminal_text_test {

namespace {

using namespace node_test;
using testkit::Service;

// An MCP server that answers "initialize" with an error whose text would set
// the terminal's title and clear its screen, then waits for its input to end.
constexpr const char* kServerScript = R"(read -r line
printf '%s\n' '{"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"boom \u001b]0;owned\u0007\u001b[2J\u009b done"}}'
cat >/dev/null
)";

const std::string kRawError = "boom \x1b]0;owned\x07\x1b[2J\xc2\x9b done";
const std::string kShownError = R"(boom \x1b]0;owned\x07\x1b[2J\u009b done)";
const std::string kRawTool = "evil\x1b]0;title\x07name";
const std::string kShownTool = R"(evil\x1b]0;title\x07name)";

std::string config_for(const Profile& profile) {
  testkit::write_file(profile / "server.sh", kServerScript);
  return "tools_enabled = true\n\n[[mcp_servers]]\nid = \"bad\"\nname = \"Bad\"\ncommand = \"/bin/sh\"\nargs = [\"" +
         (profile / "server.sh").string() + "\"]\nenabled = true\n";
}

// Sends a "tools/call" of the hostile tool name once the node is connected.
bool call_hostile_tool(Service& service) {
  auto conn = service.wait_connection(0, kStateLimit);
  if (!conn || !service.wait_action(conn->id, "ping", 0, kStateLimit)) return false;
  json::Json params = json::Json::object();
  params["name"] = kRawTool;
  json::Json payload = json::Json::object();
  payload["jsonrpc"] = "2.0";
  payload["id"] = 1;
  payload["method"] = "tools/call";
  payload["params"] = params;
  json::Json frame = json::Json::object();
  frame["type"] = "mcp";
  frame["payload"] = payload;
  return service.send_json(conn->id, frame);
}

TEST(TerminalText, ServerErrorsAndToolNamesAreShownOnATerminalAndRawInAFile) {
  // On a terminal.
  {
    Service service;
    Profile profile(service);
    profile.write_config(config_for(profile));
    profile.store_token("test-token", "stamp-1");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("DEZA_VEZI_", 0) == 0 || name == "HOME" || name.rfind("SPDLOG_", 0) == 0 || name == "NO_COLOR")
        continue;
      env.push_back(std::move(entry));
    }
    env.push_back("DEZA_VEZI_DIR=" + profile.dir().string());
    env.push_back("HOME=" + profile.dir().string());
    env.push_back("SPDLOG_LEVEL=info");
    env.push_back("SPDLOG_STYLE=never");
    std::string program = testkit::program_path();
    pty_test::OnPty node([&] {
      std::vector<char*> argv{program.data(), const_cast<char*>("run"), nullptr};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      return 127;
    });
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(call_hostile_tool(service)) << node.text();
    EXPECT_TRUE(node.wait_text("tool call: " + kShownTool + " [error]")) << node.text();
    EXPECT_TRUE(node.wait_text(kShownError)) << node.text();
    ::kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.wait_exit(), 0);
    const std::string seen = node.all_text(5s);
    // Nothing reached the terminal that it would act on.
    for (std::string_view raw : {"\x1b", "\x07", "\xc2\x9b"}) EXPECT_EQ(seen.find(raw), std::string::npos) << seen;
    EXPECT_NE(seen.find("mcp: server 'Bad' failed to start: "), std::string::npos) << seen;
  }
  // In a file (the node's standard streams redirected): as it came.
  {
    Service service;
    Profile profile(service);
    profile.write_config(config_for(profile));
    profile.store_token("test-token", "stamp-1");
    Node node(profile);
    ASSERT_TRUE(call_hostile_tool(service)) << node.log();
    EXPECT_TRUE(node.wait_log("tool call: " + kRawTool + " [error]")) << node.log();
    EXPECT_TRUE(node.wait_log(kRawError)) << node.log();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
  }
}

}  // namespace

}  // namespace terminal_text_test
