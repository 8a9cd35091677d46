// The idle release on real generations of the SDK test agent: released and
// loaded back with its settings at the next turn, never for an agent without
// session/close, a day's limit and forgetting for one without session/load,
// a session with a running turn left alone, a refused close still counted,
// and the single-flight pass over the running-agent registry.
#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/agent/turn.hpp"
#include "acp/client/handler.hpp"
#include "acp/idle_release.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/session/sessions.hpp"
#include "acp/types.hpp"
#include "rt/task.hpp"

#include "agent_fixture.hpp"

namespace agent_idle_release_test {

namespace {

using namespace acp_agent_fixture;
using reda_vovu_zira::acp::prompt::Prompt;

// Every agent in these tests is named "Idle Agent", which is the name the captured log lines below
// are matched against.
acp::types::AcpAgentConfig config_with(std::map<std::string, std::string> env) {
  return sdk_config("sdk-idle", "Idle Agent", std::move(env));
}

asio::awaitable<AgentPtr> launch(acp::types::AcpAgentConfig c, std::filesystem::path cwd) {
  return acp_agent_fixture::launch(std::move(c), std::move(cwd), TurnLimits(), std::filesystem::path(), 1s);
}

// An agent that can close and load sessions back but never answers a close.
acp::types::AcpAgentConfig silent_close(const std::filesystem::path& log) {
  // The close goes unanswered, so a release of a session made with this config has to wait for the
  // close to time out; the single-flight test below depends on that wait.
  return config_with({{"ACP_TEST_LOG", log.string()},
                      {"ACP_TEST_SESSION_CLOSE", "1"},
                      {"ACP_TEST_LOAD_SESSION", "1"},
                      {"ACP_TEST_SILENT_CLOSE", "1"}});
}

// A null sink: these turns run with no one receiving their events.
acp::client::EventSink no_sink() { return nullptr; }

// Makes the session look unused for `age`.
asio::awaitable<void> age(const std::shared_ptr<agent::Session>& s, std::chrono::seconds by) {
  // The timestamp is changed only under last_use_mu, the mutex that guards last_use_at.
  auto g = co_await s->last_use_mu.lock();
  // Moving the last use back ages the session without sleeping; repeated calls add up unless
  // something refreshes the time in between.
  s->last_use_at -= by;
}

// The agent reports "effort" before "model", yet on revival "model" must be set first, as the
// checks on the set_config_option requests show.
const char* kConfigOptions =
    R"([{"id":"effort","name":"Effort","type":"select","category":"thought_level","currentValue":"high",)"
    R"("options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]},)"
    R"({"id":"model","name":"Model","type":"select","category":"model","currentValue":"m2",)"
    R"("options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}])";
const char* kModes = R"({"currentModeId":"code","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})";

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// The revival's order: load the session, restore its mode, set the two options, then send the
// prompt.
std::vector<std::string> expected_revival() {
  return {"session/load", "session/set_mode", "session/set_config_option", "session/set_config_option",
          "session/prompt"};
}

TEST(AcpIdleRelease, ReleasedSessionComesBackWithItsSettingsAtTheNextTurn) {
  testkit::TempDir tmp;
  // Capturing the sessions target at info keeps the release messages that are searched for below.
  LogCapture logs("reda_vovu_zira::acp::agent::sessions=info,warn");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root, LogCapture* captured)
                       -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                 {"ACP_TEST_SESSION_CLOSE", "1"},
                                 {"ACP_TEST_LOAD_SESSION", "1"},
                                 {"ACP_TEST_CONFIG_OPTIONS", kConfigOptions},
                                 {"ACP_TEST_MODES", kModes},
                                 {"ACP_TEST_PROMPT_DELAY_MS", "600"}});
    auto a = co_await launch(a_config, root);
    auto opened = co_await a->session_for("conv", in_dir(root));
    CO_ASSERT(opened.ok());
    auto s = *opened;
    // Used just now: not idle for a minute yet.
    EXPECT_EQ(co_await a->release_idle(60), Counts(0, 0));
    // A running turn keeps an old session.
    co_await age(s, 120s);
    // The turn is started without waiting, so the session is busy while release_idle runs.
    auto running = a->start_prompt(ex, agent::PromptSession::named("conv"), "t0", "busy", no_sink(), std::nullopt);
    CO_ASSERT(running.ok());
    // Waiting until the agent has logged the prompt makes sure the turn is in flight before the
    // pass.
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/prompt").size() == 1u; }));
    EXPECT_EQ(co_await a->release_idle(60), Counts(0, 0));
    // Once this turn ends, the session's last use is recent again, so the 60 s age below gives
    // exactly the limit.
    auto busy = co_await std::move(running).value().wait();
    CO_ASSERT(busy.ok());
    EXPECT_TRUE(busy.value().result.ok());

    // Idle for exactly the limit: released.
    co_await age(s, 60s);
    // Counts are (released, forgotten): here one session is released and none is forgotten.
    EXPECT_EQ(co_await a->release_idle(60), Counts(1, 0));
    EXPECT_TRUE((co_await s->life()).is_released());
    // A release sends exactly one session/close.
    EXPECT_EQ(requests(log, "session/close").size(), 1u);
    EXPECT_NE(captured->text().find("acp: 'Idle Agent' released idle session " + s->id +
                                    " (it will be loaded back on the next turn)"),
              std::string::npos);
    // Released sessions are not counted again.
    EXPECT_EQ(co_await a->release_idle(0), Counts(0, 0));

    // The next turn loads it back: session/load, the mode, "model", the rest, then the prompt.
    const auto before = methods(log).size();
    auto next = co_await a->prompt_recorded(agent::PromptSession::named("conv"), "t1", Prompt::from("back"),
                                            no_sink(), std::nullopt);
    CO_ASSERT(next.result.ok());
    auto all = methods(log);
    std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(after, expected_revival());
    auto options = requests(log, "session/set_config_option");
    // Two set_config_option requests are sent, one for each option the agent reported.
    CO_ASSERT(options.size() == 2u);
    EXPECT_EQ(options[0]["configId"], "model");
    EXPECT_EQ(options[1]["configId"], "effort");
    // After the turn, the released session is live again rather than replaced.
    EXPECT_TRUE((co_await s->life()).is_live());
    co_await stop(a);
  }(runtime.executor(), tmp.path(), &logs));
}

TEST(AcpIdleRelease, WhatTheAgentSupportsDecides) {
  testkit::TempDir tmp;
  LogCapture logs("reda_vovu_zira::acp::agent::sessions=info,warn");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root, LogCapture* captured)
                       -> asio::awaitable<void> {
    // No session/close: never released, whatever else it supports.
    {
      const auto log = root / "noclose.log";
      auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_LOAD_SESSION", "1"}});
      auto a = co_await launch(a_config, root);
      auto opened = co_await a->session_for("conv", in_dir(root));
      CO_ASSERT(opened.ok());
      // An age far past any limit, with limit 0 below, shows that the missing close alone prevents
      // a release.
      co_await age(*opened, 200000s);
      EXPECT_EQ(co_await a->release_idle(0), Counts(0, 0));
      EXPECT_TRUE((co_await (*opened)->life()).is_live());
      co_await stop(a);
    }
    // session/close without session/load: a day's limit, then forgotten with its slot.
    {
      const auto log = root / "noload.log";
      auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_SESSION_CLOSE", "1"}});
      auto a = co_await launch(a_config, root);
      auto opened = co_await a->session_for("conv", in_dir(root));
      CO_ASSERT(opened.ok());
      auto s = *opened;
      co_await age(s, 3600s);
      // With close but no load, a limit of 0 still releases nothing after an hour, because this
      // case runs on a day's limit.
      EXPECT_EQ(co_await a->release_idle(0), Counts(0, 0));
      co_await age(s, 86400s);
      // The ages add up to 90000 s, past the 86400 s day, so the session is closed and counted as
      // forgotten (second count), even though the limit passed in is 600.
      EXPECT_EQ(co_await a->release_idle(600), Counts(0, 1));
      // A forgotten session leaves the handler's session table as well as the agent's slots.
      EXPECT_FALSE(a->handler->sessions().entry(s->id).has_value());
      {
        auto g = co_await a->slots_mu.lock();
        EXPECT_EQ(a->slots.count("conv"), 0u);
      }
      EXPECT_NE(captured->text().find("acp: 'Idle Agent' closed idle session " + s->id +
                                      " — it cannot be loaded back, so the conversation requires an explicit reopen"),
                std::string::npos);
      co_await stop(a);
    }
    // A close the agent never answers: warned, and still counted.
    {
      const auto log = root / "silent.log";
      auto a_config = silent_close(log);
      auto a = co_await launch(a_config, root);
      auto opened = co_await a->session_for("conv", in_dir(root));
      CO_ASSERT(opened.ok());
      co_await age(*opened, 10s);
      // A 10 s age over a 5 s limit: the close times out, but the session still counts as
      // released.
      EXPECT_EQ(co_await a->release_idle(5), Counts(1, 0));
      EXPECT_NE(captured->text().find("acp: 'Idle Agent' would not close idle session " + (*opened)->id +
                                      ": session/close timed out"),
                std::string::npos);
      EXPECT_TRUE((co_await (*opened)->life()).is_released());
      co_await stop(a);
    }
  }(runtime.executor(), tmp.path(), &logs));
}

TEST(AcpIdleRelease, OnePassAtATimeOverTheRunningAgents) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // With the setting at 0 and this agent not yet registered, a pass returns (0, 0).
    acp::set_idle_release(0);
    EXPECT_EQ(co_await acp::release_idle_sessions(), Counts(0, 0));

    auto a_config = silent_close(log);
    auto a = co_await launch(a_config, root);
    auto opened = co_await a->session_for("conv", in_dir(root));
    CO_ASSERT(opened.ok());
    co_await age(*opened, 30s);
    const std::string key = "idle-release-test-agent";
    {
      // The pass walks only agents registered in this cell, so the test agent is added under its
      // lock.
      auto& cell = acp::reconcile::agents_cell();
      auto g = co_await cell.mu.lock();
      cell.map[key] = a;
    }
    // A 10 s limit is below the session's 30 s age, so the first pass has a session to release.
    acp::set_idle_release(10);
    // The 99 values show whether the spawned pass ever wrote its result.
    auto first = std::make_shared<Counts>(99, 99);
    auto pass = rt::spawn(
        ex, [first]() -> asio::awaitable<void> { *first = co_await acp::release_idle_sessions(); }, "first pass");
    // Once the close is logged, the first pass is waiting on the silent close and still counts as
    // running.
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/close").size() == 1u; }));
    // The first pass waits for the silent close: a second one returns at once.
    EXPECT_EQ(co_await acp::release_idle_sessions(), Counts(0, 0));
    (void)co_await pass.join();
    // The first pass, once its close timed out, reports the one release.
    EXPECT_EQ(*first, Counts(1, 0));
    {
      auto& cell = acp::reconcile::agents_cell();
      auto g = co_await cell.mu.lock();
      // Removing the entry keeps later passes from finding this agent after it stops.
      cell.map.erase(key);
    }
    // The default is put back so the idle-release setting does not leak into other tests.
    acp::set_idle_release(acp::kDefaultIdleReleaseSecs);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

}  // namespace

}  // namespace agent_idle_release_test
