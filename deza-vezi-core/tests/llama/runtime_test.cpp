// Server slots (reuse, replace, a failed start keeping the old server), the
// request slots' waiting rules, the decision start's CPU fall-back, one whole
// streamed completion's events, and the guard of one-shot commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "llama/decision.hpp"
#include "llama/runtime.hpp"
#include "llama/stop_servers.hpp"
#include "llama_support.hpp"
#include "rt/rt.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace runtime_test {

namespace {
namespace llama_runtime_test {

using namespace std::chrono_literals;
using namespace llama_support;
namespace runtime = reda_vovu_zira::llama::runtime;
namespace decision = reda_vovu_zira::llama::decision;
namespace server = reda_vovu_zira::llama::server;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::json::Json;

// Signal 0 only probes for the process. ESRCH comes once it is fully reaped, so an unreaped zombie
// still counts as present, and "gone" also proves the reap.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class LlamaSlots : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime::unload();
    decision::unload_decision();
  }
  StandinEnv env;
};

TEST_F(LlamaSlots, ReuseReplaceAndAFailedStartKeepsTheOldServer) {
  const std::string model = env.model.string();
  const server::ServerOpts opts{"auto", "f16", 1024};
  auto first = runtime::ensure_loaded(model, opts);
  ASSERT_TRUE(first.ok()) << first.error();
  const pid_t pid = first.value()->pid();
  // Dropping the caller's handle leaves the slot as the only holder. The next ensure_loaded must
  // reuse that process rather than start another.
  first.value().reset();
  auto second = runtime::ensure_loaded(model, opts);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()->pid(), pid);
  EXPECT_EQ(env.standin.runs().size(), 1u) << "one start for two requests";
  second.value().reset();

  // One changed option restarts; the old process stops once nobody holds it.
  for (const auto& changed : {server::ServerOpts{"on", "f16", 1024}, server::ServerOpts{"on", "q8_0", 1024},
                              server::ServerOpts{"on", "q8_0", 2048}}) {
    // Each option set changes one field from the one before it: flash-attn, then cache type, then
    // context size. Every warm therefore restarts, and the replaced process must be gone because
    // nothing else still holds it.
    const pid_t before = runtime::server_slot().current()->pid();
    ASSERT_TRUE(runtime::warm(model, changed).ok());
    EXPECT_NE(runtime::server_slot().current()->pid(), before);
    EXPECT_TRUE(gone(before));
  }
  // One first start plus three restarts gives 4 recorded runs.
  EXPECT_EQ(env.standin.runs().size(), 4u);

  // A failed start for a new model keeps the previous server in the slot.
  const pid_t serving = runtime::server_slot().current()->pid();
  const std::string other = (env.tmp / "other.gguf").string();
  testkit::write_file(other, "x");
  env.standin.script(Json{{"start", {{"exit", 2}}}});
  auto failed = runtime::ensure_loaded(other, server::ServerOpts{"on", "q8_0", 2048});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(runtime::server_slot().current()->pid(), serving);
  EXPECT_FALSE(gone(serving));
  auto reused = runtime::ensure_loaded(model, server::ServerOpts{"on", "q8_0", 2048});
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused.value()->pid(), serving);
  // The failed start is the fifth run. The reuse of the serving process adds none.
  EXPECT_EQ(env.standin.runs().size(), 5u);
  reused.value().reset();

  // A holder keeps the process alive after the slot lets go.
  auto held = runtime::ensure_loaded(model, server::ServerOpts{"on", "q8_0", 2048});
  // shutdown_server empties the slot, but the handle in "held" keeps the process alive. Only
  // releasing that last holder kills and reaps it.
  runtime::shutdown_server();
  EXPECT_FALSE(runtime::server_slot().current());
  EXPECT_FALSE(gone(serving));
  held.value().reset();
  EXPECT_TRUE(gone(serving));
}

TEST_F(LlamaSlots, ActiveConfigurationAndUnload) {
  // The active config survives shutdown_server, and only unload clears it. unload also stops the
  // running server.
  runtime::set_active_config(runtime::ActiveConfig{"qwen3.5-4b-q4", server::ServerOpts{}});
  ASSERT_TRUE(runtime::warm(env.model.string(), server::ServerOpts{}).ok());
  runtime::shutdown_server();
  EXPECT_TRUE(runtime::active_config());
  ASSERT_TRUE(runtime::warm(env.model.string(), server::ServerOpts{}).ok());
  EXPECT_EQ(env.standin.runs().size(), 2u) << "a request after shutdown_server starts again";
  const pid_t pid = runtime::server_slot().current()->pid();
  runtime::unload();
  EXPECT_FALSE(runtime::active_config());
  EXPECT_TRUE(gone(pid));
}

TEST_F(LlamaSlots, StreamingHandsEventsInOrder) {
  // Tool calls are handed after the content and reasoning, "zero" before "late", even though
  // "late" arrived first. Done then carries prompt tokens 12. The usage block has no completion
  // count, yet Done reports 0 rather than leaving it empty, which would print 99 here.
  env.standin.script(Json{
      {"chat",
       {{"lines",
         {R"(data: {"choices":[{"delta":{"content":"a","tool_calls":[{"index":2,"id":"x","function":{"name":"late","arguments":"{}"}}]}}]})",
          R"(data: {"choices":[{"delta":{"reasoning_content":"r","tool_calls":[{"function":{"name":"zero"}}]}}]})",
          R"(data: {"choices":[],"usage":{"prompt_tokens":12}})"}}}}});
  std::vector<std::string> seen;
  auto failed = runtime::run_streaming(env.model.string(), server::ServerOpts{}, {}, std::nullopt, 10, false,
                                       [&](runtime::InferenceEvent e) {
                                         if (auto* c = std::get_if<runtime::Content>(&e)) seen.push_back("content " + c->text);
                                         if (auto* r = std::get_if<runtime::Reasoning>(&e)) seen.push_back("reasoning " + r->text);
                                         if (auto* t = std::get_if<server::ToolCall>(&e)) seen.push_back("tool " + t->name);
                                         if (auto* d = std::get_if<runtime::Done>(&e))
                                           seen.push_back("done " + std::to_string(d->prompt_tokens.value_or(99)) + " " +
                                                          std::to_string(d->completion_tokens.value_or(99)));
                                       });
  // run_streaming returns an optional error: empty means the completion finished.
  EXPECT_FALSE(failed);
  EXPECT_EQ(seen, (std::vector<std::string>{"content a", "reasoning r", "tool zero", "tool late", "done 12 0"}));

  env.standin.script(Json{{"chat", {{"lines", {R"(data: {"choices":[{"delta":{"content":"b"}}]})"}}}}});
  seen.clear();
  EXPECT_FALSE(runtime::run_streaming(env.model.string(), server::ServerOpts{}, {}, std::nullopt, 10, false,
                                      [&](runtime::InferenceEvent e) {
                                        if (auto* d = std::get_if<runtime::Done>(&e))
                                          seen.push_back(d->prompt_tokens ? "usage" : "no usage");
                                      }));
  // With no usage block in the stream, Done carries no prompt_tokens.
  EXPECT_EQ(seen, std::vector<std::string>{"no usage"});

  // A failed start: an error with the start's text, no event.
  env.standin.script(Json{{"start", {{"exit", 5}}}});
  // The server is shut down so the next request must start one, and that start exits with status
  // 5.
  runtime::shutdown_server();
  int events = 0;
  auto start_failed = runtime::run_streaming(env.model.string(), server::ServerOpts{}, {}, std::nullopt, 10, false,
                                             [&](runtime::InferenceEvent) { ++events; });
  ASSERT_TRUE(start_failed);
  EXPECT_EQ(start_failed->message, "llama-server exited before becoming healthy (exit status: 5)");
  // A start failure carries no error code, unlike the HTTP failures that map to one.
  EXPECT_FALSE(start_failed->code);
  EXPECT_EQ(events, 0);
}

TEST_F(LlamaSlots, EveryPieceComesBeforeTheEndOfItsBlock) {
  env.standin.script(Json{{"chat", {{"repeat", 300}, {"piece", "p"}}}});
  std::string log;
  auto failed = runtime::run_streaming(
      env.model.string(), server::ServerOpts{}, {}, std::nullopt, 10, false,
      [&](runtime::InferenceEvent e) {
        if (std::holds_alternative<runtime::Content>(e)) log += 'p';
      },
      [&](bool) { log += '|'; });
  EXPECT_FALSE(failed);
  // A writer that flushes at each end of block has written every piece.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), 'p'), 300);
  // The last 'p' before the final '|' must be the last 'p' of the whole log. For example, "pp|p|"
  // passes, while "pp|p" fails because a piece followed the final end of block.
  EXPECT_EQ(log.substr(0, log.find_last_of('|')).find_last_of('p'), log.find_last_of('p'))
      << "a piece came after the last end of block: " << log;
}

TEST_F(LlamaSlots, DecisionFallsBackToTheCpu) {
  testkit::TempDir logs;
  env.standin.script(Json{{"start", {{"exit_on_gpu_layers", 9}}}});
  auto warmed = decision::warm_decision(env.model.string());
  ASSERT_TRUE(warmed.ok()) << warmed.error();
  // The warmed value is true when the server runs on the CPU.
  EXPECT_TRUE(warmed.value());
  auto runs = env.standin.runs();
  ASSERT_EQ(runs.size(), 2u);
  // After the port, the decision arguments hold eight entries (ctx-size, parallel, batch-size,
  // ubatch-size with their values). Index 8 is therefore the first entry of the CPU's "--device
  // none".
  EXPECT_EQ(args_after_port(runs[1])[8], "--device");
  // A reused server reports the flag of its own start.
  EXPECT_TRUE(decision::warm_decision(env.model.string()).value());
  EXPECT_EQ(env.standin.runs().size(), 2u);
  auto answer = decision::decide(env.model.string(), Json{{"q", 1}});
  EXPECT_TRUE(std::holds_alternative<Json>(answer));

  decision::shutdown_decision_server();
  env.standin.script(Json{{"start", {{"exit", 6}}}});
  // Both the GPU start and the CPU retry exit with status 6. The error gives the CPU failure
  // first, then the GPU one in parentheses.
  auto both = decision::warm_decision(env.model.string());
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(),
            "llama-server exited before becoming healthy (exit status: 6) (and before that, with the GPU: "
            "llama-server exited before becoming healthy (exit status: 6))");
  // on_cpu keeps the value from the earlier CPU start.
  EXPECT_TRUE(decision::on_cpu()) << "a failed start leaves the flag";
}

TEST_F(LlamaSlots, StopServersOnDropStopsBothAndKeepsTheModels) {
  { reda_vovu_zira::llama::StopServersOnDrop nothing_running; }
  runtime::set_active_config(runtime::ActiveConfig{"m", server::ServerOpts{}});
  decision::set_decision_model("d");
  ASSERT_TRUE(runtime::warm(env.model.string(), server::ServerOpts{}).ok());
  ASSERT_TRUE(decision::warm_decision(env.model.string()).ok());
  const pid_t chat = runtime::server_slot().current()->pid();
  const pid_t dec = decision::server_slot().current()->pid();
  { reda_vovu_zira::llama::StopServersOnDrop guard; }
  EXPECT_TRUE(gone(chat));
  EXPECT_TRUE(gone(dec));
  EXPECT_TRUE(runtime::active_config());
  EXPECT_EQ(decision::decision_model(), "d");
}

// ---- request slots ----

TEST(LlamaRequestSlot, BoundedFirstComeWaitersThatGiveTheirPlaceBack) {
  // Two worker threads let the queued waiters run while the main thread blocks on its own
  // acquires.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  // A single permit with a waiting bound of 4. The shared counter tracks the waiters, not the
  // holder.
  const rt::Semaphore sem(1);
  std::atomic<std::size_t> waiting{0};
  auto acquire = [&](std::chrono::milliseconds wait) {
    return reda_vovu_zira::llama::acquire_on(sem, waiting, 4, wait, "inference");
  };
  // The main thread takes the only permit, so every acquire below must wait.
  auto holder = sem.try_acquire();
  ASSERT_TRUE(holder);

  std::mutex mu;
  std::vector<int> order;
  std::vector<rt::Task> waiters;
  // Waiters are spawned one at a time and counted before the next starts. This fixes their queue
  // order as 0, 1, 2, 3.
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(runtime.spawn([&, i]() -> boost::asio::awaitable<void> {
      auto permit = co_await acquire(60s);
      if (permit.ok()) {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      // The permit stays held across this sleep until the coroutine ends, so the released waiters
      // run one after another.
      co_await rt::sleep(10ms);
    }));
    while (waiting.load() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    // A waiter counts itself before it joins the semaphore's queue; give it
    // the moment to join so the next one queues behind it.
    std::this_thread::sleep_for(50ms);
  }
  // Four are already waiting, so this acquire is refused at once and the count stays at 4.
  auto sixth = runtime.block_on(acquire(60s));
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.error(), "radi busy: inference queue full");
  EXPECT_EQ(waiting.load(), 4u);

  // An abandoned waiter frees its place at once.
  waiters[3].abort();
  while (waiting.load() != 3) std::this_thread::sleep_for(1ms);
  // This acquire gets a place, but the holder still has the permit. After 100 ms it times out, and
  // its place goes back, leaving 3.
  auto timed_out = runtime.block_on(acquire(100ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "radi busy: timed out waiting for the inference slot");
  EXPECT_EQ(waiting.load(), 3u);

  // Releasing the permit lets the remaining waiters through in arrival order 0, 1, 2, each handing
  // its place back.
  holder.reset();
  for (int i = 0; i < 3; ++i) runtime.block_on(waiters[static_cast<std::size_t>(i)].join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(waiting.load(), 0u);
}

}  // namespace llama_runtime_test
}  // namespace

}  // namespace runtime_test
