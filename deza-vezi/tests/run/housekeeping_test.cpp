// The housekeeping task keeps status.json fresh on its own schedule, also
// after the node's shutdown stopped the writer; its cycle releases idle ACP
// sessions after the supervision pass and logs the counts.
#include "run/housekeeping.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/idle_release.hpp"
#include "acp/reconcile/tables.hpp"
#include "log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "testkit/testkit.hpp"

namespace housekeeping_test {

namespace {

namespace run = deza_vezi::run;
using namespace std::chrono_literals;

TEST(Housekeeping, RewritesTheStatusFileEveryCycleEvenAfterStop) {
  testkit::TempDir dir;
  auto status = deza_vezi::status::Writer::start_at(dir / "status.json", "");
  reda_vovu_zira::rt::Runtime rt({.worker_threads = 1});
  // The housekeeping task runs on its own worker with a 20 ms limit, so cycles follow each other
  // quickly.
  auto task = rt.spawn([status]() { return run::housekeeping(status, run::HousekeepingLimits{20ms}); });

  // Waits (bounded) until the record's updated_at has moved on `times` times.
  auto moves = [&](int times) {
    // Counts changes of updated_at against the last value seen, polling every 5 ms for at most 10
    // s.
    std::uint64_t last = status.snapshot().updated_at;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen < times && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      const auto now = status.snapshot().updated_at;
      if (now != last) ++seen, last = now;
    }
    return seen >= times;
  };
  // Three rewrites while the writer runs.
  EXPECT_TRUE(moves(3));
  status.stop();
  // Two more rewrites after the writer is stopped, so the heartbeat does not depend on the writer.
  EXPECT_TRUE(moves(2));
  auto live = status.snapshot();
  EXPECT_FALSE(live.running) << "a heartbeat never marks a stopped node running";
  // After the stop the record says closed.
  EXPECT_EQ(live.ws, "closed");
  // Nothing else ends the housekeeping task in this test, so it is aborted here.
  task.abort();
}

TEST(Housekeeping, ACycleReleasesIdleAcpSessionsAndLogsTheCounts) {
  namespace acp = reda_vovu_zira::acp;
  namespace asio = boost::asio;
  testkit::TempDir dir;
  // Log lines land in this stream through the ostream sink. Both are shared_ptrs, so the coroutine
  // can hold them.
  auto lines = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*lines);
  reda_vovu_zira::log::set_sink_for_testing(sink);
  auto status = deza_vezi::status::Writer::start_at(dir / "status.json", "");
  // The test body runs as a coroutine on a runtime with two workers.
  reda_vovu_zira::rt::Runtime rt({.worker_threads = 2});
  // Values are passed as parameters rather than captures, because a coroutine lambda's captures
  // live in the lambda object, which can be gone while the coroutine runs. Parameters are copied
  // into the coroutine frame.
  rt.block_on([](std::filesystem::path root, deza_vezi::status::Writer* writer,
                 std::shared_ptr<spdlog::sinks::ostream_sink_mt> logged,
                 std::shared_ptr<std::ostringstream> text) -> asio::awaitable<void> {
    acp::types::AcpAgentConfig config;
    config.id = "housekeeping-idle";
    config.name = "Idle";
    config.command = "node";
    config.args = {(testkit::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs").string()};
    config.env = {{"ACP_TEST_SESSION_CLOSE", "1"}, {"ACP_TEST_LOAD_SESSION", "1"}};
    // The process spec repeats the command, arguments and environment of the config, with the
    // turns directory and cwd under the temporary root.
    acp::ProcSpec spec;
    spec.ephemeral = true;
    spec.turns_dir = root / "acp-turns";
    spec.command = config.command;
    spec.args = config.args;
    spec.env = config.env;
    spec.cwd = root;
    auto started = co_await acp::agent::Agent::start(config, spec, "deza-vezi");
    if (!started.ok()) {
      ADD_FAILURE() << started.error();
      co_return;
    }
    auto agent = *started;
    acp::types::OpenOptions options;
    options.cwd = root;
    auto opened = co_await agent->session_for("conv", options);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error();
      co_return;
    }
    {
      // Under last_use_mu, the last use is moved back by the default idle limit plus one second,
      // so the session is already past the idle limit.
      auto g = co_await (*opened)->last_use_mu.lock();
      (*opened)->last_use_at -= std::chrono::seconds(acp::kDefaultIdleReleaseSecs + 1);
    }
    {
      // Registering the agent in agents_cell is what lets a housekeeping cycle find its sessions.
      auto& cell = acp::reconcile::agents_cell();
      auto g = co_await cell.mu.lock();
      cell.map[config.id] = agent;
    }
    co_await deza_vezi::run::housekeeping_cycle(*writer);
    // One session released and none forgotten.
    const std::string expected = "deza_vezi::run] acp: 1 idle session(s) released, 0 forgotten";
    bool seen = false;
    // Polls up to 500 times at 10 ms, about five seconds, flushing the sink each time because the
    // line can arrive after the cycle returns.
    for (int i = 0; i < 500 && !seen; ++i) {
      logged->flush();
      seen = text->str().find(expected) != std::string::npos;
      if (!seen) co_await reda_vovu_zira::rt::sleep(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << text->str();
    // The session itself reports it was released, not just the log line.
    EXPECT_TRUE((co_await (*opened)->life()).is_released());
    {
      // Removed so the shared cell holds no agent from this test afterwards.
      auto& cell = acp::reconcile::agents_cell();
      auto g = co_await cell.mu.lock();
      cell.map.erase(config.id);
    }
    (void)co_await acp::agent::Agent::stop(agent, config.id);
  }(dir.path(), &status, sink, lines));
  // Reinstalls logging with default settings, replacing the test sink.
  reda_vovu_zira::log::install(reda_vovu_zira::log::Settings{});
}

}  // namespace

}  // namespace housekeeping_test
