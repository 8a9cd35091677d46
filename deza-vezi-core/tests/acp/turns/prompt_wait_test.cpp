// The wait for "session/prompt" under deadlines, cancels and the cancel grace,
// against the SDK-based agent.
#include "acp/turns/prompt_wait.hpp"

#include <thread>

#include "../acp_test.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/proto/initialize.hpp"

namespace prompt_wait_test {

namespace {

using namespace acp_test;
namespace approval = reda_vovu_zira::acp::approval;
namespace turns = reda_vovu_zira::acp::turns;
namespace dl = reda_vovu_zira::acp::deadlines;
using reda_vovu_zira::Result;
using Clock = std::chrono::steady_clock;

// Reports the agent's session updates as activity of the running turn, as
// the client handler does.
class Toucher : public proto::Incoming {
 public:
  // Installs the running turn's activity under the same mutex that `notify` takes. Until it is
  // set, session updates touch nothing.
  void set(std::shared_ptr<dl::Activity> a) {
    std::lock_guard lk(mu_);
    activity_ = std::move(a);
  }
  // The handler serves no agent requests: each one is answered with a method-not-found protocol
  // error.
  proto::Answer request(const std::string&, Json) override { return proto::ProtocolError::method_not_found(); }
  void notify(const std::string& method, Json) override {
    std::lock_guard lk(mu_);
    // Only "session/update" notifications count as activity. The idle tests depend on this: with
    // ACP_TEST_UPDATES=0 nothing touches the turn, so the idle deadline fires. With an update
    // every 20 ms it never does.
    if (method == "session/update" && activity_) activity_->touch();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<dl::Activity> activity_;
};

// Holds everything a turn needs for the length of the test coroutine. Members are destroyed in
// reverse order, so the response and admission go before the table, approvals, peer and child.
struct Turn {
  proc::Child child;
  std::shared_ptr<Toucher> handler;
  std::shared_ptr<proto::Peer> peer;
  std::unique_ptr<turns::Turns> table;
  std::shared_ptr<approval::Approvals> approvals;
  std::optional<turns::Admission> admission;
  std::optional<proto::Response> response;
  // The point the deadlines are measured from. `start_turn` overwrites it right after the prompt
  // is begun, and the tests compare `Clock::now()` against it.
  Clock::time_point started;
  std::filesystem::path log;

  // Counts the JSON lines in the agent's log whose "method" is "session/cancel". A line with no
  // "method" reads as "" and adds nothing. The tests use it to check that at most one cancel
  // reached the agent.
  std::size_t cancels_seen() const {
    std::size_t n = 0;
    for (const auto& e : json_lines(log)) n += e.value("method", "") == "session/cancel" ? 1 : 0;
    return n;
  }
};

// An initialized agent with a session, and a turn whose prompt was just sent.
asio::awaitable<std::unique_ptr<Turn>> start_turn(asio::any_io_executor ex, proc::env::Env env,
                                                  std::filesystem::path log) {
  // The agent is told where to log, so `cancels_seen` can read that same file back.
  env["ACP_TEST_LOG"] = log.string();
  // `peer`, `table` and `approvals` start null and are filled in below. `started` is replaced once
  // the prompt is out.
  auto t = std::make_unique<Turn>(Turn{sdk_agent(ex, env), std::make_shared<Toucher>(), nullptr, nullptr, nullptr,
                                       std::nullopt, std::nullopt, Clock::now(), log});
  t->peer = connect(t->child, t->handler);
  auto init = co_await t->peer->request("initialize", proto::initialize_params("deza-vezi", "0.30.1"));
  EXPECT_TRUE(init.ok());
  auto session = co_await t->peer->request("session/new", Json::parse(R"({"cwd":"/","mcpServers":[]})"));
  EXPECT_TRUE(session.ok());
  // No parallelism is given here, which means a single permit.
  t->table = std::make_unique<turns::Turns>(std::nullopt);
  t->approvals = approval::Approvals::create();
  auto admitted = t->table->admit("conv", t->approvals);
  EXPECT_TRUE(admitted.ok());
  t->admission.emplace(std::move(admitted).value());
  t->handler->set(t->admission->control()->activity());
  auto peer = t->peer;
  // `start` runs the callable only if the turn is not already cancelled. It begins the prompt
  // request without waiting for the answer and hands back the pending response.
  auto started = t->admission->start("sess-1", [peer]() -> Result<proto::Response> {
    return peer->begin_request("session/prompt",
                               Json::parse(R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"go"}]})"));
  });
  // The start must succeed and must not have been skipped.
  EXPECT_TRUE(started.ok() && started->has_value());
  t->response.emplace(std::move(**started));
  // Restarting the clock and touching the activity here makes the idle deadline count from the
  // prompt, not from initialize.
  t->started = Clock::now();
  t->admission->control()->activity()->touch();
  co_return t;
}

asio::awaitable<turns::PromptWait> wait_prompt(Turn& t, turns::PromptLimits limits) {
  co_return co_await turns::await_prompt(*t.admission, *t.response, t.started, limits, *t.peer);
}

// Cancels the conversation from another thread after `delay`, as the
// service's cancel frame does.
std::thread cancel_later(Turn& t, std::chrono::milliseconds delay) {
  // Captures `t` by reference, so the caller must join before `t` is destroyed. Both tests join
  // right after the wait.
  return std::thread([&t, delay] {
    std::this_thread::sleep_for(delay);
    // The table's cancel is called from a plain thread while the runtime is suspended in
    // `await_prompt`.
    EXPECT_TRUE(t.table->cancel("conv", *t.approvals, *t.peer).ok());
  });
}

TEST(AcpPromptWait, TheAnswerEndsTheWait) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    proc::env::Env env{{"ACP_TEST_UPDATES", "2"}};
    auto t = co_await start_turn(ex, env, log);
    // The limits read idle, hard, then cancel grace. This matches the tests: 300 ms idle times
    // out, 300 ms grace stops the agent, and 800 ms hard plus 300 ms grace takes at least 1100 ms.
    turns::PromptLimits limits{10s, 20s, 5s};
    auto w = co_await wait_prompt(*t, limits);
    CO_ASSERT(w.result.ok());
    EXPECT_EQ((*w.result)["stopReason"], "end_turn");
    EXPECT_FALSE(w.agent_stopped);
    EXPECT_FALSE(w.cancelled);
    EXPECT_EQ(t->cancels_seen(), 0u);
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpPromptWait, IdleDeadlineCancelsTheTurnAndAnAnswerWithinTheGraceFailsIt) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    // The agent sends no updates and holds its answer back 10 s. The 300 ms idle deadline fires
    // and one session/cancel is sent. The agent honours it within the 5 s grace, yet the result
    // stays the idle timeout error.
    proc::env::Env env{{"ACP_TEST_UPDATES", "0"}, {"ACP_TEST_PROMPT_DELAY_MS", "10000"}};
    auto t = co_await start_turn(ex, env, log);
    turns::PromptLimits limits{300ms, 10s, 5s};
    auto w = co_await wait_prompt(*t, limits);
    CO_ASSERT(!w.result.ok());
    EXPECT_EQ(w.result.error(), "session/prompt idle timeout");
    EXPECT_FALSE(w.agent_stopped);
    EXPECT_GE(Clock::now() - t->started, 300ms);
    // The agent answered within the grace, so the connection stays open.
    EXPECT_FALSE(t->peer->ended());
    EXPECT_EQ(t->cancels_seen(), 1u);
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpPromptWait, AgentIgnoringTheServicesCancelIsStoppedAfterTheGrace) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    // The agent ignores the cancel sent at 200 ms. Once 300 ms of grace has passed from
    // `cancelled_at`, it is stopped, and the peer's failure carries the same text as the result.
    proc::env::Env env{{"ACP_TEST_UPDATES", "0"}, {"ACP_TEST_PROMPT_DELAY_MS", "10000"}, {"ACP_TEST_IGNORE_CANCEL", "1"}};
    auto t = co_await start_turn(ex, env, log);
    auto canceller = cancel_later(*t, 200ms);
    turns::PromptLimits limits{10s, 20s, 300ms};
    auto w = co_await wait_prompt(*t, limits);
    canceller.join();
    const std::string text = "session/prompt cancel grace timeout; cancellation not acknowledged, ACP agent stopped";
    CO_ASSERT(!w.result.ok());
    EXPECT_EQ(w.result.error(), text);
    EXPECT_TRUE(w.agent_stopped);
    EXPECT_TRUE(w.cancelled);
    EXPECT_EQ(t->peer->failure(), text);
    EXPECT_GE(Clock::now() - t->admission->control()->cancelled_at(), 300ms);
    EXPECT_EQ(t->cancels_seen(), 1u);
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpPromptWait, HardDeadlineEndsABusyTurnWhoseAgentIgnoresTheCancel) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    // An update every 20 ms keeps the 300 ms idle deadline from firing. The 800 ms hard deadline
    // ends the turn instead, and the ignored cancel adds the 300 ms grace: 800 + 300 = 1100 ms.
    proc::env::Env env{{"ACP_TEST_UPDATES", "1000"},
                                  {"ACP_TEST_UPDATE_INTERVAL_MS", "20"},
                                  {"ACP_TEST_IGNORE_CANCEL", "1"}};
    auto t = co_await start_turn(ex, env, log);
    turns::PromptLimits limits{300ms, 800ms, 300ms};
    auto w = co_await wait_prompt(*t, limits);
    CO_ASSERT(!w.result.ok());
    EXPECT_EQ(w.result.error(), "session/prompt hard timeout; cancellation not acknowledged, ACP agent stopped");
    EXPECT_TRUE(w.agent_stopped);
    // `cancelled` stays false because the cancel came from a deadline rather than from the
    // conversation.
    EXPECT_FALSE(w.cancelled);
    EXPECT_GE(Clock::now() - t->started, 1100ms);
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpPromptWait, HonouredCancelIsAnOrdinaryAnswer) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    proc::env::Env env{{"ACP_TEST_UPDATES", "0"}, {"ACP_TEST_PROMPT_DELAY_MS", "10000"}};
    auto t = co_await start_turn(ex, env, log);
    auto canceller = cancel_later(*t, 200ms);
    turns::PromptLimits limits{10s, 20s, 5s};
    auto w = co_await wait_prompt(*t, limits);
    canceller.join();
    CO_ASSERT(w.result.ok());
    // An honoured cancel comes back as an ordinary successful answer with stop reason "cancelled".
    EXPECT_EQ((*w.result)["stopReason"], "cancelled");
    EXPECT_TRUE(w.cancelled);
    EXPECT_FALSE(w.agent_stopped);
    EXPECT_EQ(t->cancels_seen(), 1u);
  }(runtime.executor(), dir / "agent.log"));
}

}  // namespace

}  // namespace prompt_wait_test
