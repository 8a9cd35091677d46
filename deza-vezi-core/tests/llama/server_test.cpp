// The inference server's discovery, launch and HTTP API against the stand-in
// program as a real child on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "llama/discovery.hpp"
#include "llama/server.hpp"
#include "llama_support.hpp"
#include "proc/child.hpp"

namespace server_test {

namespace {
namespace llama_server_test {

using namespace std::chrono_literals;
using namespace llama_support;
namespace fs = std::filesystem;
namespace discovery = reda_vovu_zira::llama::discovery;
namespace server = reda_vovu_zira::llama::server;
using reda_vovu_zira::json::Json;
using server::LlamaServer;
using server::ServerOpts;

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void copy_program(const fs::path& to) {
  fs::copy_file(testkit::LlamaStandin::program(), to);
  fs::permissions(to, fs::perms::owner_all);
}

// ---- discovery ----

TEST(LlamaDiscovery, TheServerVariableIsNeverIgnoredOnceSet) {
  testkit::TempDir tmp;
  // Both a missing path and an empty value fail with the same message. A set variable never falls
  // back to another search, and server_check fails as well.
  for (const auto& value : {(tmp / "missing").string(), std::string()}) {
    reda_vovu_zira::proc::env::set(discovery::kServerVar, value);
    auto found = discovery::resolve_server_path();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "DEZA_VEZI_LLAMA_SERVER points at a missing file: " + value);
    EXPECT_FALSE(reda_vovu_zira::llama::server_check().ok());
  }
  reda_vovu_zira::proc::env::set(discovery::kServerVar, testkit::LlamaStandin::program().string());
  auto found = discovery::resolve_server_path();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value(), testkit::LlamaStandin::program());
  reda_vovu_zira::proc::env::revert(discovery::kServerVar);
}

TEST(LlamaDiscovery, CandidatesBesideTheProgramInOrder) {
  testkit::TempDir tmp;
  const fs::path exe = tmp / "deza-vezi";
  testkit::write_file(exe, "");
  const fs::path plain = tmp / "llama-server";
  const fs::path targeted = tmp / "llama-server-x86_64-unknown-linux-gnu";

  // With neither candidate present, the error names both canonical paths it looked for.
  auto none = discovery::resolve_beside(exe);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "llama-server binary not found next to " + exe.string() + " \u2014 looked for " +
                              (fs::canonical(tmp.path()) / "llama-server").string() + " and " +
                              (fs::canonical(tmp.path()) / "llama-server-x86_64-unknown-linux-gnu").string());

  // With only the targeted name present, that one is found. Adding the plain name then wins,
  // showing the plain name is tried first.
  copy_program(targeted);
  auto second = discovery::resolve_beside(exe);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().filename(), "llama-server-x86_64-unknown-linux-gnu");

  copy_program(plain);
  auto first = discovery::resolve_beside(exe);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().filename(), "llama-server");
}

TEST(LlamaDiscovery, BackendLibraryDirectoryLeadsTheLibraryPath) {
  testkit::TempDir tmp;
  const fs::path file = tmp / "file";
  testkit::write_file(file, "");
  // A regular file is refused as the backend directory. apply_backend_env then leaves the command
  // with no cwd and no added environment.
  discovery::set_backend_lib_dir(file);
  EXPECT_FALSE(discovery::backend_lib_dir());
  reda_vovu_zira::proc::Command untouched("x");
  discovery::apply_backend_env(untouched);
  EXPECT_FALSE(untouched.cwd);
  EXPECT_TRUE(untouched.env.empty());

  discovery::set_backend_lib_dir(tmp.path());
  struct Case {
    std::optional<std::string> own;
    std::string expected;
  };
  const std::string d = tmp.path().string();
  // An existing "/a:/b" gets the directory put in front with a colon. An unset, empty or non-UTF-8
  // value yields just the directory. Every case also sets the command's cwd to it.
  for (const Case& c : {Case{"/a:/b", d + ":/a:/b"}, Case{std::nullopt, d}, Case{"", d}, Case{"\xff", d}}) {
    if (c.own)
      reda_vovu_zira::proc::env::set("LD_LIBRARY_PATH", *c.own);
    else
      reda_vovu_zira::proc::env::unset("LD_LIBRARY_PATH");
    reda_vovu_zira::proc::Command cmd("x");
    discovery::apply_backend_env(cmd);
    EXPECT_EQ(cmd.env["LD_LIBRARY_PATH"], c.expected);
    EXPECT_EQ(cmd.cwd, tmp.path());
  }
  reda_vovu_zira::proc::env::revert("LD_LIBRARY_PATH");
  discovery::set_backend_lib_dir(std::nullopt);
  EXPECT_FALSE(discovery::backend_lib_dir());
}

TEST(LlamaDiscovery, DeviceListingLines) {
  struct Case {
    std::string text;
    std::optional<discovery::GpuInfo> expected;
  };
  // Sizes in MiB become bytes, for example 8192 × 1048576 = 8589934592. A zero-size device is
  // skipped, and a '+' sign is accepted: 2048 MiB gives 2147483648. A line without a parenthesised
  // size is skipped. Negative, overflowing and sign-only sizes, a lower-case prefix, the CPU line
  // and empty text give no GPU.
  const Case cases[] = {
      {"  CUDA0: Some Card (8192 MiB, 7000 MiB free)\n", discovery::GpuInfo{"Some Card", 8589934592ULL}},
      {"Vulkan0: Zero (0 MiB, 0 MiB free)\nVulkan1: Second (+2048 MiB)\r\n", discovery::GpuInfo{"Second", 2147483648ULL}},
      {"Available devices:\nCPU: cpu (1000 MiB)\n", std::nullopt},
      {"CUDA0: No paren here\nMTL0: Apple M2 (16384 MiB)", discovery::GpuInfo{"Apple M2", 17179869184ULL}},
      {"ROCm0: Bad (-5 MiB)\nSYCL0: Big (99999999999999999999 MiB)\nCUDA1: Sign (+ MiB)\n", std::nullopt},
      {"cuda0: lower case (100 MiB)\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(discovery::parse_devices(c.text), c.expected);
  }
}

TEST(LlamaDiscovery, ProbeReadsBothStreamsAndGivesUpOnAHangingProgram) {
  StandinEnv env;
  // The device line comes on stderr and noise on stdout, so the probe must read both streams.
  env.standin.script(Json{{"devices", {{"stdout", {"ggml: loading"}}, {"stderr", {"CUDA0: Card X (4096 MiB)"}}}}});
  auto gpu = discovery::gpu_device_info_uncached();
  ASSERT_TRUE(gpu);
  // 4096 << 20 is 4096 MiB in bytes.
  EXPECT_EQ(*gpu, (discovery::GpuInfo{"Card X", 4096ULL << 20}));
  auto runs = env.standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The probe passes only --list-devices, gives the child /dev/null as stdin and leaves
  // DEZA_VEZI_TOKEN out of its environment.
  EXPECT_EQ(runs[0]["args"], Json::array({"--list-devices"}));
  EXPECT_EQ(runs[0]["stdin"], "/dev/null");
  EXPECT_FALSE(runs[0]["env"].contains("DEZA_VEZI_TOKEN"));

  env.standin.script(Json{{"devices", {{"hang", true}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(discovery::gpu_device_info_uncached(discovery::ProbeLimits{300ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto hung = env.standin.runs();
  ASSERT_EQ(hung.size(), 2u);
  EXPECT_TRUE(gone(hung[1]["pid"].get<pid_t>()));
}

// ---- launch ----

TEST(LlamaServerStart, CommandLineEnvironmentAndStreams) {
  StandinEnv env;
  reda_vovu_zira::proc::env::set("DEZA_VEZI_TOKEN", "secret-token");
  // From the recorded arguments: flash-attn "off", cache type f16 and context size 2048.
  ServerOpts opts{"off", "f16", 2048};
  auto started = LlamaServer::start(env.model, opts);
  reda_vovu_zira::proc::env::revert("DEZA_VEZI_TOKEN");
  ASSERT_TRUE(started.ok()) << started.error();
  LlamaServer first = std::move(started).value();
  auto runs = env.standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  const Json& run = runs[0];
  EXPECT_EQ(run["args"], Json({"--model", env.model.string(), "--host", "127.0.0.1", "--port",
                               std::to_string(first.port()), "--ctx-size", "2048", "--flash-attn", "off", "--jinja",
                               "--context-shift", "-lv", "1"}));
  // The server gets a fresh API key of 48 lower-case hex characters through LLAMA_API_KEY, while
  // the node's own token is not passed on.
  const std::string key = run["env"].value("LLAMA_API_KEY", "");
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(run["env"].contains("DEZA_VEZI_TOKEN"));
  EXPECT_EQ(run["stdin"], "/dev/null");
  EXPECT_EQ(run["stdout"], "/dev/null");
  // A pgid equal to the pid means the child leads its own process group.
  EXPECT_EQ(run["pgid"], run["pid"]);
  EXPECT_EQ(first.base_url(), "http://127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(first.model(), env.model.string());
  EXPECT_EQ(first.opts(), opts);

  // A new start: a new port and a new key.
  auto again = LlamaServer::start(env.model, opts);
  ASSERT_TRUE(again.ok()) << again.error();
  runs = env.standin.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1]["env"]["LLAMA_API_KEY"], key);
  EXPECT_NE(again.value().port(), first.port());

  const pid_t pid = first.pid();
  { LlamaServer dropped = std::move(first); }
  EXPECT_TRUE(gone(pid)) << "the last release kills and reaps";
}

TEST(LlamaServerStart, ChatAndDecisionArguments) {
  // A q8_0 cache turns flash-attn on despite "off" and adds both cache-type flags. f16 adds
  // neither and keeps "off".
  EXPECT_EQ(server::chat_args(ServerOpts{"off", "q8_0", 100}),
            (std::vector<std::string>{"--ctx-size", "100", "--flash-attn", "on", "--jinja", "--context-shift",
                                      "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}));
  EXPECT_EQ(server::chat_args(ServerOpts{"off", "f16", 100}),
            (std::vector<std::string>{"--ctx-size", "100", "--flash-attn", "off", "--jinja", "--context-shift"}));

  StandinEnv env;
  for (bool cpu : {false, true}) {
    // Decision servers always get {"auto","f16",4096}. Their arguments end in "--device none" on
    // the CPU or "--n-gpu-layers all" otherwise, followed by "-lv 1".
    auto started = LlamaServer::start_decision(env.model, cpu);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value().opts(), (ServerOpts{"auto", "f16", 4096}));
    std::vector<std::string> expected{"--ctx-size",   "4096", "--parallel",    "1",
                                      "--batch-size", "4096", "--ubatch-size", "4096"};
    if (cpu)
      expected.insert(expected.end(), {"--device", "none"});
    else
      expected.insert(expected.end(), {"--n-gpu-layers", "all"});
    expected.insert(expected.end(), {"-lv", "1"});
    EXPECT_EQ(args_after_port(env.standin.runs().back()), expected);
  }
}

TEST(LlamaServerStart, FailedStartsLeaveNoProcess) {
  StandinEnv env;
  struct Case {
    Json start;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"exit", 7}}, "llama-server exited before becoming healthy (exit status: 7)"},
      {Json{{"health", "never"}}, "llama-server did not become healthy within 1.5s"},
  };
  // A 1.5 s health deadline makes the "never" case fail quickly, and the message shows that bound
  // as "1.5s".
  auto lim = short_limits();
  lim.health_deadline = 1500ms;
  server::set_limits(lim);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    env.standin.script(Json{{"start", c.start}});
    const auto before = env.standin.runs().size();
    auto started = LlamaServer::start(env.model, ServerOpts{});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    auto runs = env.standin.runs();
    // Each failed start records exactly one run, and that process is gone afterwards. live_servers
    // then counts none.
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_TRUE(gone(runs.back()["pid"].get<pid_t>()));
  }
  EXPECT_EQ(server::live_servers(), 0u);

  // The error names the missing model path.
  auto missing = LlamaServer::start(env.tmp / "nope.gguf", ServerOpts{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "model not found: " + (env.tmp / "nope.gguf").string());
}

TEST(LlamaServerStart, ExitAtOnceFailsWithinAPollNotAtTheDeadline) {
  StandinEnv env;
  auto lim = short_limits();
  // A 60 s deadline with a child that exits at once: failing within 10 s shows the exit is noticed
  // by polling, not by waiting for the deadline.
  lim.health_deadline = 60s;
  server::set_limits(lim);
  env.standin.script(Json{{"start", {{"exit", 1}}}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(LlamaServer::start(env.model, ServerOpts{}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(LlamaServerStart, AnotherProcessAnsweringOnThePortIsNotTheServer) {
  StandinEnv env;
  env.standin.script(Json{{"start", {{"impostor", true}}}});
  auto started = LlamaServer::start(env.model, ServerOpts{});
  // The other processes are recorded in impostor.jsonl and killed here so none outlive the test.
  for (const auto& imp : env.standin.lines("impostor.jsonl")) ::kill(imp["pid"].get<pid_t>(), SIGKILL);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "llama-server exited before becoming healthy (exit status: 3)");
}

TEST(LlamaServerStart, ServerDyingRightAfterHealthNeverHangsOrLeaksAProcess) {
  StandinEnv env;
  env.standin.script(Json{{"start", {{"exit_after_health", true}}}});
  {
    // With an exit right after the health answer, the start can either succeed or fail, depending
    // on which of the two wins.
    auto started = LlamaServer::start(env.model, ServerOpts{});
    if (started.ok()) {
      // The exit raced the second look: the first request then fails cleanly
      // (the stand-in answers nothing after its last healthy answer).
      auto out = started.value().chat_stream({}, std::nullopt, 5, false, [](std::string) {}, [](std::string) {});
      ASSERT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
      // Which failure the request meets depends on how far the exit got.
      EXPECT_FALSE(std::get<1>(out).message.empty());
    } else {
      EXPECT_EQ(started.error(), "llama-server exited before becoming healthy (exit status: 4)");
    }
  }
  // Either way, once the server is let go its process is reaped.
  EXPECT_TRUE(gone(env.standin.runs().back()["pid"].get<pid_t>()));
  EXPECT_EQ(server::live_servers(), 0u);
}

// abandon_starts is called from another thread after 300 ms and ends a start that would otherwise
// wait 60 s for health. Its child is gone, and later starts are refused without launching
// anything. StandinEnv's destructor calls allow_starts again.
TEST(LlamaServerStart, AbandonEndsAStartInProgressAndRefusesLaterOnes) {
  StandinEnv env;
  auto lim = short_limits();
  lim.health_deadline = 60s;
  server::set_limits(lim);
  env.standin.script(Json{{"start", {{"health", "never"}}}});
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    server::abandon_starts();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto started = LlamaServer::start(env.model, ServerOpts{});
  stopper.join();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "the model server start was abandoned: the node is shutting down");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(gone(env.standin.runs().back()["pid"].get<pid_t>()));
  EXPECT_FALSE(LlamaServer::start(env.model, ServerOpts{}).ok());
  EXPECT_EQ(env.standin.runs().size(), 1u) << "no start after the abandonment";
}

// ---- the HTTP API ----

struct Pieces {
  // The callbacks capture this, so a Pieces must outlive the chat call that uses them.
  std::vector<std::string> content, reasoning;
  LlamaServer::PieceFn on_content() {
    return [this](std::string s) { content.push_back(std::move(s)); };
  }
  LlamaServer::PieceFn on_reasoning() {
    return [this](std::string s) { reasoning.push_back(std::move(s)); };
  }
};

class LlamaServerApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LlamaServer::start(env.model, ServerOpts{});
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(started).value());
  }
  std::variant<server::ChatOutcome, reda_vovu_zira::llama::runtime::InferenceError> chat(
      Pieces& p, const std::optional<Json>& tools = std::nullopt, bool thinking = false) {
    return server_->chat_stream({Json{{"role", "user"}, {"content", "hi"}}}, tools, 64, thinking, p.on_content(),
                                p.on_reasoning());
  }
  StandinEnv env;
  std::optional<LlamaServer> server_;
};

TEST_F(LlamaServerApi, RequestBodyKeysInOrderWithTheBearer) {
  Pieces p;
  auto plain = chat(p);
  ASSERT_TRUE(std::holds_alternative<server::ChatOutcome>(plain));
  EXPECT_EQ(p.content, (std::vector<std::string>{"Hello", " there"}));
  auto& done = std::get<server::ChatOutcome>(plain);
  EXPECT_TRUE(done.usage_seen);
  EXPECT_EQ(done.prompt_tokens, 7u);
  EXPECT_EQ(done.completion_tokens, 2u);

  Pieces q;
  const Json tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "f"}}}}});
  ASSERT_TRUE(std::holds_alternative<server::ChatOutcome>(chat(q, tools, true)));
  auto bodies = env.standin.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Keys keep a fixed order. reasoning_format appears only with thinking on, and tools only when
  // tools are given.
  EXPECT_EQ(bodies[0].dump(),
            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,)"
            R"("stream_options":{"include_usage":true},"chat_template_kwargs":{"enable_thinking":false}})");
  EXPECT_EQ(bodies[1].dump(),
            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,)"
            R"("stream_options":{"include_usage":true},"chat_template_kwargs":{"enable_thinking":true},)"
            R"("reasoning_format":"deepseek","tools":[{"type":"function","function":{"name":"f"}}]})");
}

TEST_F(LlamaServerApi, StreamedPiecesToolCallsAndEndings) {
  // The tool call at index 1 arrives in two argument fragments that must be joined into {"a":1}.
  // The one at index 0 comes later but sorts first, with an empty id and arguments. The event
  // line, the comment, the data line without a space after the colon and the non-JSON line all add
  // nothing. "[DONE] " with its trailing space ends the stream.
  env.standin.script(Json{{"chat",
                           {{"lines",
                             {R"(data: {"choices":[{"delta":{"reasoning_content":"think","content":"a"}}]})",
                              "event: ignored", ": comment", "data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}",
                              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"get","arguments":"{\"a\""}}]}}]})",
                              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
                              R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first"}}]}}]})",
                              "data: not json", "data: [DONE] "}},
                            {"done", false}}}});
  Pieces p;
  auto out = chat(p);
  ASSERT_TRUE(std::holds_alternative<server::ChatOutcome>(out));
  EXPECT_EQ(p.content, std::vector<std::string>{"a"});
  EXPECT_EQ(p.reasoning, std::vector<std::string>{"think"});
  auto& done = std::get<server::ChatOutcome>(out);
  EXPECT_FALSE(done.usage_seen);
  ASSERT_EQ(done.tool_calls.size(), 2u);
  EXPECT_EQ(done.tool_calls[0], (server::ToolCall{"", "first", ""}));
  EXPECT_EQ(done.tool_calls[1], (server::ToolCall{"c1", "get", "{\"a\":1}"}));
}

TEST_F(LlamaServerApi, FailuresAndTheirCodes) {
  const std::string context = R"({"error":{"code":400,"type":"exceed_context_size_error","message":"too long"}})";
  struct Case {
    Json script;
    std::string message;
    std::optional<std::string> code;
  };
  // A 400 or 500 whose body has the exceed_context_size_error type maps to context_overflow, while
  // a plain body gets no code. A wrong bearer yields the server's 401 body. An error object inside
  // the stream, even after a piece, yields "llama-server error:" with that object. The last case
  // expects the stream's UTF-8 error.
  const Case cases[] = {
      {Json{{"chat", {{"status", 400}, {"body", context}}}}, "llama-server returned 400: " + context, "context_overflow"},
      {Json{{"chat", {{"status", 500}, {"body", context}}}}, "llama-server returned 500: " + context, "context_overflow"},
      {Json{{"chat", {{"status", 400}, {"body", "plain words"}}}}, "llama-server returned 400: plain words", std::nullopt},
      {Json{{"bearer", "another-key"}},
       R"(llama-server returned 401: {"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
       std::nullopt},
      {Json{{"chat",
             {{"lines", {R"(data: {"choices":[{"delta":{"content":"x"}}]})",
                         R"(data: {"usage":{"prompt_tokens":1},"error":{"message":"boom"}})"}}}}},
       R"(llama-server error: {"message":"boom"})", std::nullopt},
      {Json{{"chat", {{"lines", {std::string("data: {\"choices\":[{\"delta\":{\"content\":\"{bad-byte}\"}}]}")}}}}},
       "read stream: stream did not contain valid UTF-8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    env.standin.script(c.script);
    Pieces p;
    auto out = chat(p);
    ASSERT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
    EXPECT_EQ(std::get<1>(out).message, c.message);
    EXPECT_EQ(std::get<1>(out).code, c.code);
  }
}

TEST_F(LlamaServerApi, AStalledStreamEndsAtTheReadBoundAfterItsPieces) {
  // The read bound from short_limits is 2 s and the stall lasts 8 s. The stream must end after
  // about 2 s, still delivering "early".
  env.standin.script(Json{{"chat", {{"lines", {R"(data: {"choices":[{"delta":{"content":"early"}}]})"}}, {"stall_ms", 8000}}}});
  Pieces p;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = chat(p);
  ASSERT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
  EXPECT_EQ(std::get<1>(out).message, "read stream: no data from the server for 2 s");
  EXPECT_EQ(p.content, std::vector<std::string>{"early"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
}

// The pieces before a pause are reported with nothing more waiting while the
// stream still runs: a caller holding pieces for a run never holds them
// across a pause. The server is killed only once that report came (or after
// 10 s, which fails the test).
TEST_F(LlamaServerApi, PiecesBeforeAPauseAreReportedWithNothingWaiting) {
  two_pieces_then_a_pause(env);
  std::mutex mu;
  std::condition_variable cv;
  bool paused_after_both = false;
  // The stopper waits up to 10 s for the report, then abandon_starts kills the running server so
  // the stream ends in an error.
  std::thread stopper([&] {
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 10s, [&] { return paused_after_both; });
    }
    server::abandon_starts();
  });
  Pieces p;
  std::vector<bool> reports;
  auto out = server_->chat_stream({Json{{"role", "user"}, {"content", "hi"}}}, std::nullopt, 64, false,
                                  p.on_content(), p.on_reasoning(), [&](bool more_waiting) {
                                    reports.push_back(more_waiting);
                                    // Only a report with nothing waiting, after both pieces have
                                    // arrived, releases the stopper.
                                    if (more_waiting || p.content.size() != 2) return;
                                    std::lock_guard lk(mu);
                                    paused_after_both = true;
                                    cv.notify_all();
                                  });
  stopper.join();
  EXPECT_TRUE(paused_after_both);
  EXPECT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
  EXPECT_EQ(p.content, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(reports.empty());
  EXPECT_LE(reports.size(), 3u) << "at most one report per read, and only after pieces";
}

TEST_F(LlamaServerApi, DecisionEndpointAnswers) {
  struct Case {
    Json script;
    std::optional<Json> value;
    std::string message;
    std::optional<std::string> code;
  };
  // A 200 returns the parsed body. A 501 maps to "unsupported" and a 400 to "invalid_request",
  // while a 503 gets no code.
  const Case cases[] = {
      {Json{{"systemone", {{"status", 200}, {"body", R"({"choice":1})"}}}}, Json{{"choice", 1}}, "", std::nullopt},
      {Json{{"systemone", {{"status", 501}, {"body", ""}}}}, std::nullopt, "llama-server returned 501: ", "unsupported"},
      {Json{{"systemone", {{"status", 400}, {"body", "bad"}}}}, std::nullopt, "llama-server returned 400: bad",
       "invalid_request"},
      {Json{{"systemone", {{"status", 503}, {"body", "later"}}}}, std::nullopt, "llama-server returned 503: later",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    env.standin.script(c.script);
    auto out = server_->systemone(Json{{"q", "?"}});
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<Json>(out));
      EXPECT_EQ(std::get<Json>(out), *c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
      EXPECT_EQ(std::get<1>(out).message, c.message);
      EXPECT_EQ(std::get<1>(out).code, c.code);
    }
  }
  // A 200 with a body that is not JSON still fails, with a decode error.
  env.standin.script(Json{{"systemone", {{"status", 200}, {"body", "not json"}}}});
  auto text = server_->systemone(Json::object());
  ASSERT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(text));
  EXPECT_TRUE(std::get<1>(text).message.starts_with("decode decision JSON: "));
  // The request body reaches the endpoint unchanged.
  EXPECT_EQ(env.standin.systemone_bodies().front(), (Json{{"q", "?"}}));
}

TEST_F(LlamaServerApi, AbandonKillsARunningServerSoItsStreamEnds) {
  // With one piece and a 30 s stall under a 60 s read bound, only abandon_starts killing the
  // server can end this stream within 10 s.
  env.standin.script(Json{{"chat", {{"lines", {R"(data: {"choices":[{"delta":{"content":"x"}}]})"}}, {"stall_ms", 30000}}}});
  auto lim = short_limits();
  lim.read = 60s;
  server::set_limits(lim);
  std::thread stopper([] {
    std::this_thread::sleep_for(500ms);
    server::abandon_starts();
  });
  Pieces p;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = chat(p);
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<reda_vovu_zira::llama::runtime::InferenceError>(out));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace llama_server_test
}  // namespace

}  // namespace server_test
