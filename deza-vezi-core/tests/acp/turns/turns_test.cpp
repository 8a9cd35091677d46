// Turn admission, the parallelism permits, and cancellation around the start
// of the prompt, against a real agent process that logs what it reads.
#include "acp/turns/turns.hpp"

#include "../acp_test.hpp"
#include "acp/approval/approvals.hpp"

namespace turns_test {

namespace {

using namespace acp_test;
namespace approval = reda_vovu_zira::acp::approval;
namespace turns = reda_vovu_zira::acp::turns;
using reda_vovu_zira::Result;

// The limit counts admissions, not conversation keys. Odd i reuse five "conv-" names (i=1 and i=11
// are both conv-1) and even i get "request:" names, yet all 64 are tracked.
TEST(AcpTurns, SixtyFourTrackedTurnsRefuseTheNextUntilOneEnds) {
  turns::Turns t(std::nullopt);
  auto approvals = approval::Approvals::create();
  std::vector<turns::Admission> admitted;
  for (int i = 0; i < 64; ++i) {
    auto a = t.admit(i % 2 ? "conv-" + std::to_string(i % 5) : "request:" + std::to_string(i), approvals);
    ASSERT_TRUE(a.ok());
    admitted.push_back(std::move(a).value());
  }
  EXPECT_EQ(t.tracked(), 64u);
  auto refused = t.admit("conv-x", approvals);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "ACP turn admission capacity exceeded");
  // Destroying one Admission untracks it, freeing the slot for the next admit.
  admitted.erase(admitted.begin() + 7);
  EXPECT_EQ(t.tracked(), 63u);
  EXPECT_TRUE(t.admit("conv-x", approvals).ok());
}

// Both nullopt and 0 mean one permit. Any other number is used as given.
TEST(AcpTurns, AbsentOrZeroParallelismIsOnePermit) {
  EXPECT_EQ(turns::Turns(std::nullopt).permits(), 1u);
  EXPECT_EQ(turns::Turns(0u).permits(), 1u);
  EXPECT_EQ(turns::Turns(3u).permits(), 3u);
  rt::Runtime runtime(small_runtime());
  runtime.block_on([]() -> asio::awaitable<void> {
    turns::Turns t(0u);
    auto first = co_await t.enter();
    CO_ASSERT(first.has_value());
    // A turn of another conversation waits until the first one's permit is back.
    auto second = co_await rt::with_timeout(t.enter(), 150ms);
    EXPECT_FALSE(second.has_value());
    // Dropping the first holder hands its permit back, so the third enter gets it well inside 2 s.
    first.reset();
    auto third = co_await rt::with_timeout(t.enter(), 2s);
    EXPECT_TRUE(third.has_value());
  }());
}

// Everything a turn test needs: an agent that logs what it reads, its peer,
// a turn table and an approvals table.
struct Bench {
  proc::Child child;
  std::shared_ptr<proto::Peer> peer;
  std::filesystem::path log;
};

Bench logging_agent(const asio::any_io_executor& ex, const std::filesystem::path& log) {
  // Starts the raw agent with a one-step script and a log path. Every frame it reads lands in the
  // log that `lines_written` reads back.
  auto child = raw_agent(ex, Json::parse(R"([{"drain":true}])"), log.string());
  auto peer = connect(child, std::make_shared<proto::Unhandled>());
  return Bench{std::move(child), std::move(peer), log};
}

// Queues a marker notification and waits until the agent logged it, so every
// frame queued before it has been read; returns the lines before the marker.
asio::awaitable<std::vector<std::string>> lines_written(Bench& b) {
  // The marker relies on frames reaching the agent in the order they were queued. Seeing it last
  // in the log means everything sent before it has already been logged.
  auto s = b.peer->notify("marker", Json());
  EXPECT_TRUE(s.ok());
  co_await eventually([&] {
    auto lines = file_lines(b.log);
    return !lines.empty() && lines.back().find(R"("method":"marker")") != std::string::npos;
  });
  auto lines = file_lines(b.log);
  // The marker itself is dropped, leaving only the frames the test produced.
  if (!lines.empty()) lines.pop_back();
  co_return lines;
}

TEST(AcpTurns, CancelBeforeThePromptSendsNothingAndTheStartIsSkipped) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto b = logging_agent(ex, log);
    turns::Turns t(std::nullopt);
    auto approvals = approval::Approvals::create();
    auto admitted = t.admit("conv", approvals);
    CO_ASSERT(admitted.ok());
    auto& admission = *admitted;
    auto control = admission.control();
    // A fresh admission has no session until `set_session` is called.
    EXPECT_EQ(control->session_id(), std::nullopt);
    control->set_session("sess-1");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.cancel("conv", *approvals, *b.peer).ok());
    EXPECT_TRUE(control->is_cancelled());
    // `cancelled_at` is stamped at the moment of the cancel, between the two clock readings.
    EXPECT_GE(control->cancelled_at(), before);
    EXPECT_LE(control->cancelled_at(), std::chrono::steady_clock::now());
    // Every wait of the turn now ends at once without its value.
    auto waited = co_await control->wait(rt::sleep(10s));
    EXPECT_FALSE(waited);
    bool ran = false;
    // Because the turn is already cancelled, `start` succeeds with an empty optional and never
    // calls the callable.
    auto started = admission.start("sess-1", [&]() -> Result<int> {
      ran = true;
      return 1;
    });
    CO_ASSERT(started.ok());
    EXPECT_FALSE(started->has_value());
    EXPECT_FALSE(ran);
    EXPECT_EQ(control->session_id(), "sess-1");  // reported in the cancelled outcome
    auto written = co_await lines_written(b);
    EXPECT_TRUE(written.empty()) << written.front();
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpTurns, CancelAfterThePromptSendsExactlyOneSessionCancel) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto b = logging_agent(ex, log);
    // Two permits are given, but only one conversation is admitted here.
    turns::Turns t(2u);
    auto approvals = approval::Approvals::create();
    auto admitted = t.admit("conv", approvals);
    CO_ASSERT(admitted.ok());
    auto& admission = *admitted;
    auto peer = b.peer;
    auto started = admission.start("sess-1", [&]() -> Result<proto::Response> {
      return peer->begin_request("session/prompt", Json::parse(R"({"sessionId":"sess-1","prompt":[]})"));
    });
    CO_ASSERT(started.ok() && started->has_value());
    EXPECT_TRUE(std::holds_alternative<turns::Prompted>(admission.control()->phase()));
    EXPECT_TRUE(t.cancel("conv", *approvals, *peer).ok());
    const auto first = admission.control()->cancelled_at();
    // Repeated cancels, through the table or the admission itself, keep the first timestamp and
    // send nothing more. An unknown conversation is a successful no-op.
    EXPECT_TRUE(t.cancel("conv", *approvals, *peer).ok());
    EXPECT_TRUE(admission.cancel(*peer).ok());
    EXPECT_EQ(admission.control()->cancelled_at(), first);
    EXPECT_TRUE(t.cancel("nobody", *approvals, *peer).ok());
    auto written = co_await lines_written(b);
    CO_ASSERT(written.size() == 2);
    EXPECT_NE(written[0].find(R"("method":"session/prompt")"), std::string::npos);
    // The exact wire form of the cancel: a notification with no id, carrying only the session id.
    EXPECT_EQ(written[1], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})");
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpTurns, FailedStartSendsNothingAndLeavesTheTurnAdmitted) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto b = logging_agent(ex, log);
    turns::Turns t(std::nullopt);
    auto approvals = approval::Approvals::create();
    auto admitted = t.admit("conv", approvals);
    CO_ASSERT(admitted.ok());
    // A failing callable makes `start` fail with its error, and the phase stays Admitted.
    auto started = admitted->start("sess-1", []() -> Result<int> { return reda_vovu_zira::fail("ACP session is not tracked"); });
    CO_ASSERT(!started.ok());
    EXPECT_EQ(started.error(), "ACP session is not tracked");
    EXPECT_TRUE(std::holds_alternative<turns::Admitted>(admitted->control()->phase()));
    // Cancelling a turn that never prompted succeeds and writes nothing to the agent.
    EXPECT_TRUE(admitted->cancel(*b.peer).ok());
    auto written = co_await lines_written(b);
    EXPECT_TRUE(written.empty());
  }(runtime.executor(), dir / "agent.log"));
}

TEST(AcpTurns, EndedAdmissionClosesTheTurnAndEndsItsPermissionRequests) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([]() -> asio::awaitable<void> {
    turns::Turns t(std::nullopt);
    auto approvals = approval::Approvals::create({32, 10s});
    std::shared_ptr<turns::Control> control;
    std::optional<approval::Waiter> waiter;
    {
      auto admitted = t.admit("conv", approvals);
      CO_ASSERT(admitted.ok());
      control = admitted->control();
      EXPECT_FALSE(control->is_cancelled());
      const auto before = std::chrono::steady_clock::now();
      const auto at = control->cancelled_at();  // never cancelled: now
      EXPECT_GE(at, before);
      EXPECT_LE(at, std::chrono::steady_clock::now());
      waiter = approvals->register_for("perm-1", control);
      CO_ASSERT(waiter.has_value());
      EXPECT_EQ(t.tracked(), 1u);
    }
    EXPECT_EQ(t.tracked(), 0u);
    EXPECT_TRUE(control->is_cancelled());
    EXPECT_TRUE(std::holds_alternative<turns::Closed>(control->phase()));
    EXPECT_EQ(approvals->waiting(), 0u);
    const auto start = std::chrono::steady_clock::now();
    // The ended waiter returns no answer at once rather than blocking.
    EXPECT_EQ(std::move(*waiter).wait(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    auto waited = co_await control->wait(rt::sleep(10s));
    EXPECT_FALSE(waited);
  }());
}

TEST(AcpTurns, CancelWinsOverAValueReadyAtTheSameTime) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([]() -> asio::awaitable<void> {
    turns::Turns t(std::nullopt);
    auto approvals = approval::Approvals::create();
    auto admitted = t.admit("conv", approvals);
    CO_ASSERT(admitted.ok());
    auto control = admitted->control();
    auto ready = []() -> asio::awaitable<int> { co_return 5; };
    // While the turn is live, `wait` passes the awaited value through.
    auto before = co_await control->wait(ready());
    EXPECT_EQ(before, 5);
    auto slow = co_await control->wait(rt::sleep(20ms));
    EXPECT_TRUE(slow);
    // Assigning a failure destroys the held Admission, which ends the turn.
    admitted = reda_vovu_zira::fail("gone");  // ends the admission
    auto after = co_await control->wait(ready());
    // Once the turn has ended, even an already-ready value comes back empty.
    EXPECT_FALSE(after.has_value());
  }());
}

TEST(AcpTurns, EveryFailedCancelIsTriedAndTheLastFailureReported) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto b = logging_agent(ex, log);
    turns::Turns t(2u);
    auto approvals = approval::Approvals::create({32, 10s});
    auto one = t.admit("conv", approvals);
    auto two = t.admit("conv", approvals);
    CO_ASSERT(one.ok() && two.ok());
    // Both turns of "conv" are started, so cancelling them has to reach the peer.
    for (auto* a : {&*one, &*two}) {
      auto s = a->start("sess-1", []() -> Result<int> { return 1; });
      CO_ASSERT(s.ok() && s->has_value());
    }
    auto waiter = approvals->register_for("perm-2", two->control());
    b.peer->fail("the agent was stopped");
    // After the peer has failed, the table still tries every turn of the conversation. It reports
    // the last failure with a "cancel: " prefix.
    auto cancelled = t.cancel("conv", *approvals, *b.peer);
    CO_ASSERT(!cancelled.ok());
    EXPECT_EQ(cancelled.error(), "cancel: the agent was stopped");
    // Both turns are cancelled and their requests ended all the same.
    EXPECT_TRUE(one->control()->is_cancelled());
    EXPECT_TRUE(two->control()->is_cancelled());
    EXPECT_EQ(approvals->waiting(), 0u);
    auto three = t.admit("conv", approvals);
    CO_ASSERT(three.ok());
    auto s3 = three->start("sess-1", []() -> Result<int> { return 1; });
    CO_ASSERT(s3.ok());
    // The admission's own cancel returns the peer's failure without that prefix.
    EXPECT_EQ(three->cancel(*b.peer).error(), "the agent was stopped");
  }(runtime.executor(), dir / "agent.log"));
}

}  // namespace

}  // namespace turns_test
