// `acp chat` through the program with the SDK test agent on temporary
// profiles: one-shot turns and their exit statuses, the `--json` ending record
// byte for byte, the interactive loop (piped and on a pseudo-terminal), the
// failure rows, and that no agent process outlives the command. The printed
// events, the ending line and the ending record are checked on their
// functions with tables of cases.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "acp/client/event.hpp"
#include "acp/types.hpp"
#include "agent/acp_command_support.hpp"
#include "agent/chat.hpp"
#include "edit/support.hpp"
#include "json.hpp"
#include "run/acp_frames_support.hpp"
#include "testkit/python.hpp"
#include "testkit/testkit.hpp"

namespace acp_chat_test {

namespace fs = std::filesystem;
namespace chat = deza_vezi::acp::chat;
namespace ending = deza_vezi::acp::chat::ending;
namespace client = reda_vovu_zira::acp::client;
namespace types = reda_vovu_zira::acp::types;
using acp_command_support::agent_toml;
using acp_command_support::messages;
using edit_test::Profile;
using reda_vovu_zira::json::Json;

constexpr std::string_view kConnected = "Connected to deza-vezi-test-agent 1.2.3.\n";

// The agent's PATH comes partly from the user's login shell, asked once per
// process (up to 2 s); a plain shell keeps that short and alike on every
// machine.
constexpr std::string_view kShell = "SHELL=/bin/sh";

// The sweep scope of this test's agents: its own, and this process's, so a
// suite running beside another on the machine never sees the other's agents.
std::string scope_env(const std::string& scope) {
  return "DEZA_VEZI_TEST_SWEEP_SCOPE=acp-chat-test-" + scope + "-" + std::to_string(::getpid());
}

testkit::RunResult run(const Profile& p, const std::string& scope, const std::vector<std::string>& args,
                       std::vector<std::string> env = {}, std::string stdin_text = {}) {
  std::vector<std::string> argv{acp_command_support::test_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::RunOptions o;
  o.env = std::move(env);
  o.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
  o.env.push_back("DEZA_VEZI_TEST_REGISTRY_BASE=http://127.0.0.1:9");
  o.env.push_back(scope_env(scope));
  o.env.emplace_back(kShell);
  o.stdin_text = std::move(stdin_text);
  o.timeout_ms = 120000;
  return testkit::run(argv, o);
}

// No agent process of this test's scope is left running.
void expect_no_agent_left(const Profile& p, const std::string& scope) {
  auto r = run(p, scope, {"acp", "ps"});
  // Processes of other tools may be mentioned after the first line.
  EXPECT_TRUE(r.out.starts_with("no agent processes started by deza-vezi are running\n")) << scope << "\n" << r.out;
}

std::string starting(const std::string& id) { return "Starting 'Agent " + id + "'…\n"; }

client::AcpEvent update(const char* json) { return client::AcpEvent{client::AcpEvent::Update{Json::parse(json)}}; }

types::PromptOutcome outcome(std::string reason, const char* usage = nullptr) {
  types::PromptOutcome o;
  o.stop_reason = std::move(reason);
  o.session_id = "sess-1";
  if (usage != nullptr) o.extra = Json::parse(usage);
  return o;
}

// ---- the printed events and the ending line -----------------------------------

TEST(AcpChatPrint, EventsOnTheTerminalAndPiped) {
  client::AcpEvent waiting{client::AcpEvent::PermissionRequest{"r1", Json::parse(R"({"title":"Run \u001b[1mls"})"),
                                                              Json::array(), 300000}};
  client::AcpEvent untitled{client::AcpEvent::PermissionRequest{"r2", Json(nullptr), Json(nullptr), 300000}};
  client::AcpEvent decided{client::AcpEvent::PermissionDecision{
      "node policy: deny\u0007", std::nullopt, Json::parse(R"({"kind":"edit"})"), Json::array(),
      client::PermissionStatus::rejected}};
  struct Case {
    const char* what;
    client::AcpEvent event;
    std::string piped;
    std::string terminal;
  };
  const std::vector<Case> cases = {
      {"message chunk", update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi \u001b]0;x\u0007"}})"),
       "hi \x1b]0;x\x07", "hi \\x1b]0;x\\x07"},
      {"chunk without text", update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"), "", ""},
      {"chunk text not a string", update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":5}})"), "", ""},
      {"thought, dim codes kept",
       update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm\u009b"}})"),
       "\x1b[2mhmm\xc2\x9b\x1b[0m", "\x1b[2mhmm\\u009b\x1b[0m"},
      {"thought without text", update(R"({"sessionUpdate":"agent_thought_chunk"})"), "\x1b[2m\x1b[0m",
       "\x1b[2m\x1b[0m"},
      {"tool call with status",
       update(R"({"sessionUpdate":"tool_call","title":"Read\u0007 a.txt","status":"pending"})"),
       "\n  → Read\x07 a.txt [pending]\n", "\n  → Read\\x07 a.txt [pending]\n"},
      {"update with an empty status", update(R"({"sessionUpdate":"tool_call_update","title":"Read","status":""})"),
       "\n  → Read\n", "\n  → Read\n"},
      {"update with a status only", update(R"({"sessionUpdate":"tool_call_update","status":"completed"})"), "", ""},
      {"other kinds", update(R"({"sessionUpdate":"plan","entries":[]})"), "", ""},
      {"no kind", update(R"({"content":{"text":"x"}})"), "", ""},
      {"not an object", update(R"("agent_message_chunk")"), "", ""},
      {"waiting", waiting, "\n  ⚠ waiting for a Zolt thread to answer Run \x1b[1mls\n",
       "\n  ⚠ waiting for a Zolt thread to answer Run \\x1b[1mls\n"},
      {"waiting without a title", untitled, "\n  ⚠ waiting for a Zolt thread to answer a tool call\n",
       "\n  ⚠ waiting for a Zolt thread to answer a tool call\n"},
      {"decided without a title", decided, "\n  ⚠ permission rejected for a tool call (node policy: deny\x07)\n",
       "\n  ⚠ permission rejected for a tool call (node policy: deny\\x07)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat::event_text(c.event, false), c.piped) << c.what;
    EXPECT_EQ(chat::event_text(c.event, true), c.terminal) << c.what;
  }
}

TEST(AcpChatPrint, EndingLineAndTokens) {
  struct Case {
    const char* reason;
    const char* usage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"end_turn", nullptr, "\n"},
      {"end_turn", R"({"totalTokens":15,"inputTokens":10,"outputTokens":5})", "\n\x1b[2m[10+5 tok]\x1b[0m\n"},
      {"refusal", R"({"totalTokens":20,"inputTokens":10,"outputTokens":5})",
       "\n[stopped: refusal]\n\x1b[2m[10+5 tok (20 total)]\x1b[0m\n"},
      {"max_tokens", R"({"totalTokens":20,"inputTokens":10})", "\n[stopped: max_tokens]\n"},
      {"end_turn ", nullptr, "\n[stopped: end_turn ]\n"},
      {"End_turn", nullptr, "\n[stopped: End_turn]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat::ending_text(outcome(c.reason, c.usage), false), c.expected) << c.reason;
  EXPECT_EQ(chat::ending_text(outcome("x\x1b[2J"), true), "\n[stopped: x\\x1b[2J]\n");
}

// ---- exit statuses and the ending record --------------------------------------

TEST(AcpChatEnding, StatusOfEveryRunResult) {
  struct Case {
    ending::RunResult result;
    int status;
    const char* code;  // of a failure
  };
  const std::vector<Case> cases = {
      {std::monostate{}, 0, nullptr},
      {outcome("end_turn"), 0, nullptr},
      {outcome("refusal"), 5, nullptr},
      {outcome("max_tokens"), 6, nullptr},
      {outcome("max_turn_requests"), 6, nullptr},
      {outcome("cancelled"), 7, nullptr},
      {outcome("end_turn "), 1, nullptr},
      {outcome("Cancelled"), 1, nullptr},
      {ending::Failure{"bad", ending::EndingCode::invalid_input}, 2, "invalid_input"},
      {ending::Failure{"config", ending::EndingCode::failed}, 1, "failed"},
      {ending::Failure::agent("Internal error (code -32603)"), 3, "agent_failed"},
      {ending::Failure::agent("Authentication required (code -32000)"), 4, "login_required"},
      {ending::Failure::agent("Authentication required (code -32000) — run `claude /login`"), 4, "login_required"},
      {ending::Failure::agent("Authentication required (code -32000) [ACP generation 3]"), 4, "login_required"},
      {ending::Failure::agent("(code -32000)x"), 3, "agent_failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(ending::ending(c.result)), c.status) << c.result.index();
    if (const auto* f = std::get_if<ending::Failure>(&c.result)) {
      EXPECT_EQ(ending::code_text(f->code), c.code);
    }
  }
}

TEST(AcpChatEnding, RecordKeysInOrder) {
  EXPECT_EQ(reda_vovu_zira::json::compact(ending::record(
                "a", "chunk", outcome("refusal", R"({"totalTokens":3,"inputTokens":1,"outputTokens":2})"))),
            R"({"version":1,"agent":"a","session_id":"sess-1","stop_reason":"refusal","text":"chunk",)"
            R"("usage":{"totalTokens":3,"inputTokens":1,"outputTokens":2},"error":null})");
  EXPECT_EQ(reda_vovu_zira::json::compact(ending::record("a", "", std::monostate{})),
            R"({"version":1,"agent":"a","session_id":null,"stop_reason":null,"text":"","usage":null,"error":null})");
  EXPECT_EQ(reda_vovu_zira::json::compact(
                ending::record("a\"", "part", ending::Failure::agent("Authentication required (code -32000)"))),
            R"({"version":1,"agent":"a\"","session_id":null,"stop_reason":null,"text":"part","usage":null,)"
            R"j("error":{"code":"login_required","message":"Authentication required (code -32000)"}})j");
}

// ---- through the program ------------------------------------------------------------

// One prompt per stop reason: the streamed text, the ending line and the
// status; under --json one compact record on stdout and the progress lines
// on stderr.
TEST(AcpChatCommand, OneShotStopReasons) {
  struct Case {
    const char* reason;
    bool json;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"end_turn", false, 0, "chunk 0\n\x1b[2m[10+5 tok (20 total)]\x1b[0m\n"},
      {"refusal", false, 5, "chunk 0\n[stopped: refusal]\n\x1b[2m[10+5 tok (20 total)]\x1b[0m\n"},
      {"max_turn_requests", true, 6,
       R"({"version":1,"agent":"a","session_id":"sess-1","stop_reason":"max_turn_requests","text":"chunk 0",)"
       R"("usage":{"totalTokens":20,"inputTokens":10,"outputTokens":5},"error":null})"
       "\n"},
      {"cancelled", true, 7,
       R"({"version":1,"agent":"a","session_id":"sess-1","stop_reason":"cancelled","text":"chunk 0",)"
       R"("usage":{"totalTokens":20,"inputTokens":10,"outputTokens":5},"error":null})"
       "\n"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(agent_toml("a", std::string("ACP_TEST_STOP_REASON = \"") + c.reason +
                                R"(", ACP_TEST_USAGE = '{"inputTokens":10,"outputTokens":5,"totalTokens":20}')"));
    std::vector<std::string> args{"acp", "chat", "a", "hello"};
    if (c.json) args.emplace_back("--json");
    auto r = run(p, "stop-reasons", args);
    EXPECT_EQ(r.status, c.status) << c.reason << "\n" << r.err;
    const std::string progress = starting("a") + std::string(kConnected);
    if (c.json) {
      EXPECT_EQ(r.out, c.out) << c.reason;
      EXPECT_EQ(messages(r.err), progress) << c.reason;
    } else {
      EXPECT_EQ(r.out, progress + c.out) << c.reason;
      EXPECT_EQ(messages(r.err), "") << c.reason;
    }
  }
  // An agent that does not describe itself: no "Connected" line, and the
  // session is opened all the same.
  Profile p;
  p.write(agent_toml("n", R"(ACP_TEST_AGENT_INFO = "null")"));
  auto r = run(p, "stop-reasons", {"acp", "chat", "n", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, starting("n") + "chunk 0\n");
  expect_no_agent_left(p, "stop-reasons");
}

// Several chunks, a thought, a tool call and a permission decided by the
// agent's policy: streamed raw into a pipe, or collected into the record.
TEST(AcpChatCommand, EventsOfOneTurn) {
  testkit::TempDir work;
  const fs::path log = work.path() / "agent.log";
  Profile p;
  p.write(agent_toml("a",
                     "ACP_TEST_LOG = \"" + log.string() +
                         R"(", ACP_TEST_UPDATES = "3", ACP_TEST_PERMISSION = "1", ACP_TEST_SESSION_UPDATES = ')"
                         R"([{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"plan\u001b[5m"}},)"
                         R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read\u0007 it","status":"pending"},)"
                         R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}]')",
                     true, "permission = \"deny\"\n"));
  auto r = run(p, "events", {"acp", "chat", "a", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, starting("a") + std::string(kConnected) +
                       "\n  ⚠ permission rejected for Write a file (node policy: deny)\n"
                       "\x1b[2mplan\x1b[5m\x1b[0m\n  → Read\x07 it [pending]\nchunk 0chunk 1chunk 2\n");
  EXPECT_EQ(messages(r.err), "") << r.err;

  r = run(p, "events", {"acp", "chat", "a", "hello", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"version":1,"agent":"a","session_id":"sess-1","stop_reason":"end_turn","text":"chunk 0chunk 1chunk 2",)"
            R"("usage":null,"error":null})"
            "\n");
  EXPECT_EQ(messages(r.err),
            starting("a") + std::string(kConnected) + "permission rejected for Write a file (node policy: deny)\n");

  // Every run opened its own session under the conversation and sent the prompt as given.
  const auto prompts = acp_frames_support::agent_log(log, "session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  for (const auto& prompt : prompts) EXPECT_EQ(prompt["params"]["prompt"].back()["text"], "hello");
  expect_no_agent_left(p, "events");
}

// Piped lines: one turn each, in one session, each line as read (its line
// end included) until the end of input; a refusal does not end the loop.
TEST(AcpChatCommand, InteractiveFromAPipe) {
  testkit::TempDir work;
  const fs::path log = work.path() / "agent.log";
  Profile p;
  p.write(agent_toml("a", "ACP_TEST_LOG = \"" + log.string() + R"(", ACP_TEST_STOP_REASON = "refusal")"));
  auto r = run(p, "pipe", {"acp", "chat", "a", "--instructions", "Answer briefly."}, {}, "first\n  second \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, starting("a") + std::string(kConnected) +
                       "Type a message and press enter (empty line or Ctrl-D to quit).\n"
                       "\n> chunk 0\n[stopped: refusal]\n\n> chunk 0\n[stopped: refusal]\n\n> ");
  EXPECT_EQ(messages(r.err), "") << r.err;
  const auto opened = acp_frames_support::agent_log(log, "session/new");
  const auto prompts = acp_frames_support::agent_log(log, "session/prompt");
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["params"]["sessionId"], prompts[1]["params"]["sessionId"]);
  // The instructions reach the agent in front of the first prompt.
  const std::string first = prompts[0]["params"]["prompt"].back().value("text", "");
  EXPECT_TRUE(first.ends_with("\n\nfirst\n")) << first;
  EXPECT_NE(first.find("Answer briefly."), std::string::npos) << first;
  EXPECT_EQ(prompts[1]["params"]["prompt"].back()["text"], "  second \n");
  expect_no_agent_left(p, "pipe");
}

// On a pseudo-terminal: the agent's control characters are made visible while
// the program's dim codes stay, and an empty line, a blank line or Ctrl-D ends
// the conversation with status 0.
TEST(AcpChatCommand, InteractiveOnATerminal) {
  static const char* kScript = R"(
import os, pty, select, sys
ender = sys.argv[1].encode().decode("unicode_escape").encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
out = b""
sent = 0
def read_some():
    global out
    ready, _, _ = select.select([fd], [], [], 20)
    if not ready:
        return False
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        return False
    out += chunk
    return bool(chunk)
while True:
    prompts = out.count(b"\n> ")
    if sent == 0 and prompts >= 1:
        os.write(fd, b"hello\n")
        sent = 1
    elif sent == 1 and prompts >= 2:
        os.write(fd, ender)
        sent = 2
    if not read_some():
        break
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out.replace(b"\r\n", b"\n"))
sys.stderr.write("status %d\n" % os.waitstatus_to_exitcode(status))
)";
  Profile p;
  p.write(agent_toml("t", R"(ACP_TEST_SESSION_UPDATES = '[{"sessionUpdate":"agent_thought_chunk",)"
                          R"("content":{"type":"text","text":"think\u0007"}},{"sessionUpdate":"agent_message_chunk",)"
                          R"("content":{"type":"text","text":"\u001b[31mred\u009b "}}]')"));
  for (const char* ender : {"\\n", " \\t\\n", "\\x04"}) {
    testkit::RunOptions o;
    // The log lines share the terminal; only warnings would show.
    o.env = {"DEZA_VEZI_DIR=" + p.dir().string(), scope_env("tty"), std::string(kShell),
             "SPDLOG_LEVEL=warn"};
    o.timeout_ms = 120000;
    auto r = testkit::run(
        {testkit::python3(), "-c", kScript, ender, acp_command_support::test_program(), "acp", "chat", "t"}, o);
    EXPECT_EQ(messages(r.err), "status 0\n") << ender << "\n" << r.err;
    EXPECT_NE(r.out.find(starting("t") + std::string(kConnected) +
                         "Type a message and press enter (empty line or Ctrl-D to quit).\n\n> hello\n"
                         "\x1b[2mthink\\x07\x1b[0m\\x1b[31mred\\u009b chunk 0\n\n> "),
              std::string::npos)
        << ender << "\n" << r.out;
    EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
  }
  expect_no_agent_left(p, "tty");
}

// Refused before any agent work: the failure line (or the record) and the
// status, no agent started.
TEST(AcpChatCommand, RefusedBeforeTheAgentStarts) {
  testkit::TempDir work;
  const fs::path log = work.path() / "agent.log";
  const std::string on = agent_toml("a", "ACP_TEST_LOG = \"" + log.string() + "\"") +
                         agent_toml("off", "ACP_TEST_LOG = \"" + log.string() + "\"", false);
  struct Case {
    const char* what;
    std::string config;
    std::vector<std::string> args;
    int status;
    std::string err;  // or the record under --json
  };
  const std::vector<Case> cases = {
      {"--json without a prompt", "this is [[ not toml\n", {"a", "--json"}, 2,
       R"({"version":1,"agent":"a","session_id":null,"stop_reason":null,"text":"","usage":null,)"
       R"("error":{"code":"invalid_input","message":"--json needs a prompt: an interactive session has no single result"}})"
       "\n"},
      {"ACP off", "acp_enabled = false\n" + on, {"a", "hi"}, 2,
       "error: ACP is off — turn it on with `deza-vezi acp on`\n"},
      {"unknown id", on, {"nope", "hi"}, 2, "error: no ACP agent with id 'nope' (see `deza-vezi acp list`)\n"},
      {"disabled", on, {"off", "hi"}, 2,
       "error: agent 'off' is disabled — enable it with `deza-vezi acp enable off`\n"},
      {"disabled under --json", on, {"off", "hi", "--json"}, 2,
       R"({"version":1,"agent":"off","session_id":null,"stop_reason":null,"text":"","usage":null,)"
       R"("error":{"code":"invalid_input","message":"agent 'off' is disabled — enable it with `deza-vezi acp enable off`"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(c.config);
    std::vector<std::string> args{"acp", "chat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(p, "refused", args);
    EXPECT_EQ(r.status, c.status) << c.what;
    const bool json = c.args.back() == "--json";
    EXPECT_EQ(json ? r.out : r.err, c.err) << c.what;
    EXPECT_EQ(json ? r.err : r.out, "") << c.what;
  }
  Profile unreadable;
  unreadable.write("this is [[ not toml\n");
  auto r = run(unreadable, "refused", {"acp", "chat", "a", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_FALSE(fs::exists(log));
}

// Failures on the agent's side: a start that fails, a login the agent needs,
// an agent that dies in the middle of a turn; the agent is always stopped.
TEST(AcpChatCommand, AgentSideFailures) {
  Profile p;
  p.write(agent_toml("login", R"(ACP_TEST_AUTH_REQUIRED = "1")") +
          agent_toml("dies", R"(ACP_TEST_EXIT = "chunks", ACP_TEST_UPDATES = "2")") +
          "\n[[acp_agents]]\nid = \"broken\"\nname = \"Agent broken\"\ncommand = \"/nonexistent/agent\"\n"
          "enabled = true\n");

  auto r = run(p, "agent-side", {"acp", "chat", "broken", "hi"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, starting("broken"));
  EXPECT_TRUE(messages(r.err).starts_with("error: spawn '/nonexistent/agent': ")) << r.err;

  r = run(p, "agent-side", {"acp", "chat", "login", "hi"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, starting("login") + std::string(kConnected));
  EXPECT_TRUE(messages(r.err).starts_with("error: Authentication required (code -32000)")) << r.err;

  r = run(p, "agent-side", {"acp", "chat", "login", "hi", "--json"});
  EXPECT_EQ(r.status, 4) << r.err;
  const auto record = Json::parse(r.out);
  EXPECT_EQ(record["error"]["code"], "login_required") << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

  // Dead in the middle of a turn: under --json the chunks that came before
  // the failure are in the record.
  r = run(p, "agent-side", {"acp", "chat", "dies", "hi", "--json"});
  EXPECT_EQ(r.status, 3) << r.err;
  const auto died = Json::parse(r.out);
  EXPECT_EQ(died["text"], "chunk 0chunk 1") << r.out;
  EXPECT_EQ(died["error"]["code"], "agent_failed") << r.out;
  EXPECT_EQ(died["stop_reason"], nullptr);

  // A failed turn ends an interactive conversation with its code, without
  // another prompt marker; the streamed text gets its line end, so the
  // failure shows on a line of its own.
  r = run(p, "agent-side", {"acp", "chat", "dies"}, {}, "hi\nnever sent\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n> chunk 0chunk 1\n")) << r.out;
  EXPECT_TRUE(messages(r.err).starts_with("error: ")) << r.err;
  expect_no_agent_left(p, "agent-side");
}

// Ctrl-C is not handled: the command ends at once, and an agent that outlives
// it (this one ignores the end of its input) is an orphan that `acp ps` lists
// and `acp clean` stops.
TEST(AcpChatCommand, InterruptLeavesAnOrphanThatCleanStops) {
  static const char* kScript = R"(
import os, signal, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
out = b""
while not out.endswith(b"\n> "):
    chunk = os.read(p.stdout.fileno(), 4096)
    if not chunk:
        break
    out += chunk
os.kill(p.pid, signal.SIGINT)
p.wait()
sys.stdout.write("%d\n" % p.returncode)
)";
  Profile p;
  p.write(agent_toml("c", R"(ACP_TEST_IGNORE_EOF = "1")"));
  testkit::RunOptions o;
  o.env = {"DEZA_VEZI_DIR=" + p.dir().string(), scope_env("interrupt"),
           std::string(kShell)};
  o.timeout_ms = 120000;
  auto r = testkit::run({testkit::python3(), "-c", kScript, acp_command_support::test_program(), "acp", "chat", "c"}, o);
  EXPECT_EQ(r.out, "-2\n") << r.err;

  auto ps = run(p, "interrupt", {"acp", "ps"});
  std::istringstream rows(ps.out);
  std::string line;
  long pid = 0;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    std::string agent;
    std::string owner;
    long listed = 0;
    if (row >> listed >> agent >> owner && agent == "c" && owner == "orphan") pid = listed;
  }
  ASSERT_GT(pid, 0) << ps.out;
  EXPECT_NE(ps.out.find("\n1 orphan(s) — their node is gone; `deza-vezi acp clean` stops them\n"), std::string::npos)
      << ps.out;
  auto clean = run(p, "interrupt", {"acp", "clean"});
  const bool stopped = clean.out.starts_with("stopped 'c' (pid " + std::to_string(pid) + ", left by node ");
  EXPECT_TRUE(stopped) << clean.out;
  // Not left behind when the clean failed.
  if (!stopped) ::kill(static_cast<pid_t>(pid), SIGKILL);
  expect_no_agent_left(p, "interrupt");
}

}  // namespace acp_chat_test
