// `chat` through the test build with the inference server stand-in: exact
// streams and statuses, the request bodies the stand-in recorded (history,
// thinking, token limit), the terminal rules on a real pseudo-terminal, and
// no server left behind on any path, Ctrl-C and SIGTERM included.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "../../../deza-vezi-core/tests/llama/llama_support.hpp"
#include "chat/chat.hpp"
#include "llama/runtime.hpp"
#include "chat/terminal_text.hpp"
#include "../models/local_model_support.hpp"
#include "status/live.hpp"

namespace {
namespace chat_command_test {

using namespace local_model_support;
using namespace std::chrono_literals;

const std::string kModelConfig = "model = \"qwen3.5-4b-q4\"\n";

// The recorded request bodies' messages.
std::vector<Json> messages_of(const Json& body) { return body.at("messages").get<std::vector<Json>>(); }
Json message(const std::string& role, const std::string& content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// timing_line takes the first-token time, the total time and an optional token count, and prints
// times with one decimal, so 1.26 shows as 1.3. With no first token it reports nothing generated,
// whatever the count. With a count and time after the first token it gives a rate. Without a
// count, or with no interval between first token and end, it shows the total instead.
TEST(ChatTiming, TheThreeForms) {
  using deza_vezi::chat::timing_line;
  EXPECT_EQ(timing_line(std::nullopt, 1.26, std::nullopt), "[nothing generated after 1.3 s]");
  EXPECT_EQ(timing_line(std::nullopt, 1.26, 4u), "[nothing generated after 1.3 s]");
  // Worked rate: 100 tokens over 2.25 − 0.25 = 2.0 s of generating gives 50 tokens/s.
  EXPECT_EQ(timing_line(0.25, 2.25, 100u), "[first token after 0.2 s · 100 tokens at 50 tokens/s]");
  EXPECT_EQ(timing_line(0.5, 2.0, std::nullopt), "[first token after 0.5 s · done in 2.0 s]");
  EXPECT_EQ(timing_line(0.5, 0.5, 3u), "[first token after 0.5 s · done in 0.5 s]") << "no time generating";
}

TEST(ChatTerminalText, ControlsVisibleAndSplitCharactersWhole) {
  deza_vezi::chat::TerminalText tty(true);
  EXPECT_EQ(tty.feed("a\x1b[2Jb\xc2\x9b"), "a\\x1b[2Jb\\u009b");
  // "é" (C3 A9) and "€" (E2 82 AC) split across pieces arrive whole.
  EXPECT_EQ(tty.feed("caf\xc3"), "caf");
  // The A9 completes the C3 held back from the previous piece, so é comes out whole. The new E2 82
  // tail is held until a later feed supplies its last byte.
  EXPECT_EQ(tty.feed("\xa9 \xe2\x82"), "\xc3\xa9 ");
  EXPECT_EQ(tty.feed("\xac!"), "\xe2\x82\xac!");
  // A character never finished is shown as the bytes it is.
  EXPECT_EQ(tty.feed("x\xe2"), "x");
  EXPECT_EQ(tty.finish(), "\\xe2");
  // The held byte is released only once, so a second finish has nothing left to give.
  EXPECT_EQ(tty.finish(), "");
  // In piped mode bytes pass through untouched, escapes and a lone lead byte included, so nothing
  // is held back for finish.
  deza_vezi::chat::TerminalText pipe(false);
  EXPECT_EQ(pipe.feed("a\x1b[2J\xc3"), "a\x1b[2J\xc3");
  EXPECT_EQ(pipe.finish(), "");
}

TEST(ChatSession, AFailedTurnKeepsTheQuestionAndNoAnswer) {
  llama_support::StandinEnv env;
  const deza_vezi::chat::Session session{"m", env.model.string(), {}, false};
  std::vector<Json> history;
  env.standin.script(Json{{"chat", Json{{"lines", Json::array({content_line("Hal"),
                                                              "data: {\"error\":{\"message\":\"gone\"}}\n"})}}}});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto failed = session.turn(history, "one");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Hal\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(history, std::vector<Json>{message("user", "one")});
  // The next turn carries both questions and the one answer.
  env.standin.script(Json::object());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto answered = session.turn(history, "two");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Hello there\n");
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(history, (std::vector<Json>{message("user", "one"), message("user", "two"), message("assistant", "Hello there")}));
  const auto bodies = env.standin.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The second request holds two user messages back to back, since the failed turn added no
  // assistant message between them.
  EXPECT_EQ(messages_of(bodies[1]), (std::vector<Json>{message("user", "one"), message("user", "two")}));
  // Unloading the runtime must stop the server the turns started, leaving zero alive.
  reda_vovu_zira::llama::runtime::unload();
  EXPECT_EQ(env.standin.servers_alive(), 0u);
}

// Every case must exit with status 1, print nothing on stdout, and record no server run, so each
// refusal happens before any model loads.
TEST(ChatProgram, RefusalsBeforeAnythingLoads) {
  struct Case {
    std::string config;
    bool installed;
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string err;  // exact, or a prefix when it ends with "("
  };
  const std::vector<Case> cases = {
      {"", true, {"chat", "hi"}, {}, "error: no chat model — `deza-vezi config set model <id>`, or pass --model <id>\n"},
      {kModelConfig, true, {"chat", "hi", "--model", "gemma-4-e2b-q4"}, {},
       "error: model 'gemma-4-e2b-q4' is not downloaded — run `deza-vezi model download gemma-4-e2b-q4`\n"},
      {kModelConfig, false, {"chat"}, {},
       "error: model 'qwen3.5-4b-q4' is not downloaded — run `deza-vezi model download qwen3.5-4b-q4`\n"},
      {"", true, {"chat", "--model", "nope"}, {},
       "error: model 'nope' is not in the catalog — pick one from `deza-vezi model list`\n"},
      {kModelConfig, true, {"chat", "hi"}, {"DEZA_VEZI_LLAMA_SERVER=/nonexistent/llama-server"},
       "error: model 'qwen3.5-4b-q4' is ready but llama-server is unavailable ("},
      {"model = 3\n", true, {"chat", "hi"}, {}, "error: parse "},
  };
  for (const auto& c : cases) {
    ModelProfile profile(c.config);
    // The not-downloaded case skips installation, so the configured model is absent.
    if (c.installed) profile.install_chat();
    auto r = profile.run(c.words, "", c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    // A trailing blank also selects a prefix check, besides the "(" the field's note names. The
    // parse case relies on this, since parser detail follows "error: parse ".
    if (c.err.back() == '(' || c.err.ends_with(' '))
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(profile.standin().runs().empty()) << c.err;
  }
}

TEST(ChatProgram, OneShotAnswerAloneOnStdout) {
  // ctx_size is appended to the model line. It must reach the server launch arguments, as checked
  // below.
  ModelProfile profile(kModelConfig + "ctx_size = 8192\n");
  profile.install_chat();
  auto r = profile.run({"chat", "Say hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there\n");
  // stderr holds exactly the loading line, the loaded line with its time, and one timing line. The
  // alternation accepts either the rate form or the done-in form of that timing line.
  EXPECT_TRUE(matches(r.err,
                      "loading qwen3\\.5-4b-q4…\n"
                      "qwen3\\.5-4b-q4: loaded in [0-9]+\\.[0-9] s\n"
                      "\\[first token after [0-9]+\\.[0-9] s · (2 tokens at [0-9]+ tokens/s|done in [0-9]+\\.[0-9] s)\\]\n"))
      << r.err;
  const auto bodies = profile.standin().chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(messages_of(bodies[0]), std::vector<Json>{message("user", "Say hi")});
  // The token limit is 4096 though no option sets it. Thinking is off without --think, and no
  // tools are offered.
  EXPECT_EQ(bodies[0].at("max_tokens"), 4096);
  EXPECT_EQ(bodies[0].at("chat_template_kwargs").at("enable_thinking"), false);
  EXPECT_FALSE(bodies[0].contains("tools"));
  const auto runs = profile.standin().runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto args = runs[0].at("args").get<std::vector<std::string>>();
  EXPECT_NE(std::find(args.begin(), args.end(), "8192"), args.end()) << "the configured context size";
  EXPECT_EQ(profile.standin().servers_alive(), 0u);
}

TEST(ChatProgram, StreamsOfEveryShape) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool think;
    std::string out;
    std::string err_pattern;  // after the loading lines
  };
  const std::vector<Case> cases = {
      {"thinking",
       {reasoning_line("Let me "), reasoning_line("see."), content_line("Four"), usage_line(3)},
       true,
       "Four\n",
       "Let me see\\.\\[first token after [0-9.]+ s · (3 tokens at [0-9]+ tokens/s|done in [0-9.]+ s)\\]\n"},
      {"no usage", {content_line("A"), content_line("B")}, false, "AB\n", "\\[first token after [0-9.]+ s · done in [0-9.]+ s\\]\n"},
      {"nothing generated", {usage_line(0)}, false, "\n", "\\[nothing generated after [0-9.]+ s\\]\n"},
      {"controls stay raw when piped", {content_line("a\x1b[31mb\xc2\x9b")}, false, "a\x1b[31mb\xc2\x9b\n", "\\[first.*\n"},
      {"failure mid-answer",
       {content_line("Hel"), "data: {\"error\":{\"code\":500,\"message\":\"boom\"}}\n"},
       false,
       "Hel\n",
       "error: llama-server error: .*boom.*\n"},
  };
  for (const auto& c : cases) {
    ModelProfile profile(kModelConfig);
    profile.install_chat();
    Json lines = Json::array();
    for (const auto& l : c.lines) lines.push_back(l);
    profile.standin().script(Json{{"chat", Json{{"lines", lines}}}});
    std::vector<std::string> words{"chat", "q"};
    if (c.think) words.push_back("--think");
    auto r = profile.run(words);
    // Only the error case exits with status 1. Its partial answer stays on stdout, and the error
    // goes to stderr.
    EXPECT_EQ(r.status, c.name == "failure mid-answer" ? 1 : 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(matches(r.err, "loading qwen3\\.5-4b-q4…\nqwen3\\.5-4b-q4: loaded in [0-9.]+ s\n" + c.err_pattern))
        << c.name << "\n" << r.err;
    const auto bodies = profile.standin().chat_bodies();
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    // The request's enable_thinking flag mirrors whether --think was passed.
    EXPECT_EQ(bodies[0].at("chat_template_kwargs").at("enable_thinking"), c.think) << c.name;
    EXPECT_EQ(profile.standin().servers_alive(), 0u) << c.name;
  }
}

TEST(ChatProgram, ARunningNodeIsNoted) {
  ModelProfile profile(kModelConfig);
  profile.install_chat();
  deza_vezi::status::Live live;
  // The test's own pid names a process that is surely running, so the status file looks like that
  // of a live node.
  live.pid = static_cast<std::uint32_t>(::getpid());
  live.running = true;
  live.started_at = live.updated_at = reda_vovu_zira::json::now_ms();
  testkit::write_file(profile.dir() / "status.json", deza_vezi::status::to_text(live));
  auto r = profile.run({"chat", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The note comes before the loading line, and the chat still succeeds.
  EXPECT_TRUE(r.err.starts_with("note: a running node holds its own copy of its model; on a GPU too small for both, "
                                "this one runs partly on the CPU and answers slower than the node does\n"
                                "loading qwen3.5-4b-q4…\n"))
      << r.err;
}

TEST(ChatProgram, InteractiveKeepsTheHistoryOnATerminal) {
  ModelProfile profile(kModelConfig);
  profile.install_chat();
  // The answer holds escape and bell bytes plus an é, for checking display escaping against what
  // is kept in history.
  profile.standin().script(Json{{"chat", Json{{"lines", Json::array({content_line("Hi \x1b]0;x\x07 caf\xc3\xa9"), usage_line(2)})}}}});
  auto term = profile.on_terminal({"chat"});
  ASSERT_TRUE(term->started());
  // On a pseudo-terminal each newline is shown as \r\n.
  ASSERT_TRUE(term->wait_text("Type a message and press enter (empty line or Ctrl-D to quit).\r\n\r\n> ")) << term->text();
  term->type("first question\n");
  ASSERT_TRUE(term->wait_text("tokens/s]")) << term->text();
  ASSERT_TRUE(term->wait_text("]\r\n\r\n> ")) << term->text();
  // The surrounding blanks are trimmed: the request below carries plain second one.
  term->type("   second one  \n");
  ASSERT_TRUE(eventually([&] { return profile.standin().chat_bodies().size() == 2; })) << term->text();
  ASSERT_TRUE(eventually([&] {
    const std::string t = term->text();
    // A prompt later than the echoed second question means the second turn has finished.
    return t.rfind("> ") > t.find("second one");
  })) << term->text();
  term->type("  \n");  // a blank line ends the conversation
  EXPECT_EQ(term->wait_exit(), 0) << term->text();
  const std::string seen = term->all_text(5s);
  EXPECT_NE(seen.find("Hi \\x1b]0;x\\x07 caf\xc3\xa9\r\n"), std::string::npos) << seen;
  // The controls must appear only as escaped text, while é stays a real character.
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << "the terminal got a control it would act on";
  const auto bodies = profile.standin().chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // History keeps the raw answer, control bytes included; escaping applies only to what is shown.
  EXPECT_EQ(messages_of(bodies[1]),
            (std::vector<Json>{message("user", "first question"), message("assistant", "Hi \x1b]0;x\x07 caf\xc3\xa9"),
                               message("user", "second one")}));
  EXPECT_EQ(profile.standin().servers_alive(), 0u);
}

TEST(ChatProgram, CtrlDAtThePromptEnds) {
  ModelProfile profile(kModelConfig);
  profile.install_chat();
  auto term = profile.on_terminal({"chat"});
  ASSERT_TRUE(term->wait_text("\r\n> ")) << term->text();
  term->type("one\n");
  ASSERT_TRUE(term->wait_text("tokens/s]")) << term->text();
  // On an empty line the terminal turns this byte into end of input.
  term->type("\x04");  // Ctrl-D at the prompt
  EXPECT_EQ(term->wait_exit(), 0) << term->text();
  EXPECT_EQ(profile.standin().servers_alive(), 0u);
}

// Statuses follow 128 plus the signal number: 130 for SIGINT, which the terminal raises for
// Ctrl-C, and 143 for SIGTERM.
TEST(ChatProgram, SignalsStopTheServerFirst) {
  struct Case {
    std::string name;
    Json script;
    std::string wait_for;  // on the terminal before the signal
    std::string keys;      // typed (empty: SIGTERM is sent)
    int status;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C mid-answer", Json{{"chat", Json{{"lines", Json::array({content_line("Hello")})}, {"stall_ms", 20000}}}},
       "Hello", "\x03", 130},
      {"SIGTERM mid-answer", Json{{"chat", Json{{"lines", Json::array({content_line("Hello")})}, {"stall_ms", 20000}}}},
       "Hello", "", 143},
      {"Ctrl-C while loading", Json{{"start", Json{{"health", "never"}}}}, "loading qwen3.5-4b-q4…", "\x03", 130},
  };
  for (const auto& c : cases) {
    ModelProfile profile(kModelConfig);
    profile.install_chat();
    profile.standin().script(c.script);
    auto term = profile.on_terminal({"chat", "hi"});
    ASSERT_TRUE(term->wait_text(c.wait_for)) << c.name << "\n" << term->text();
    // Waiting for a live server makes each signal test that the server is stopped, not merely
    // never started.
    ASSERT_TRUE(eventually([&] { return profile.standin().servers_alive() == 1; })) << c.name;
    const auto t0 = std::chrono::steady_clock::now();
    if (c.keys.empty())
      ::kill(term->pid(), SIGTERM);
    else
      term->type(c.keys);
    EXPECT_EQ(term->wait_exit(10s), c.status) << c.name << "\n" << term->text();
    // Exiting well under the 20 s stall shows the program did not wait for the stream to end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << c.name;
    EXPECT_EQ(profile.standin().servers_alive(), 0u) << c.name;
    // A signal ends the chat quietly, with no error line on the terminal.
    EXPECT_EQ(term->all_text(5s).find("error:"), std::string::npos) << c.name << "\n" << term->text();
  }
}

}  // namespace chat_command_test
}  // namespace
