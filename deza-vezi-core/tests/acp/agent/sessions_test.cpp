// Conversations on real generations of the SDK test agent: the session/new
// parameters and first dossier, one opening shared by its waiters and
// outliving the one that started it, the opening and slot capacities with eviction, a close while session/new is
// held, an agent that never answers session/new, the revival with its
// settings replayed in order, and a restore over one durable record after
// the previous agent was killed while its tool still ran.
#include <sys/wait.h>

#include <atomic>
#include <csignal>

#include "acp/agent/agent.hpp"
#include "acp/agent/restore.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/client/handler.hpp"
#include "acp/open_session.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/records.hpp"
#include "acp/session/sessions.hpp"
#include "acp/types.hpp"
#include "proc/child.hpp"

#include "agent_fixture.hpp"

namespace agent_sessions_test {

namespace {

using namespace acp_agent_fixture;
using SessionPtr = std::shared_ptr<agent::Session>;
using reda_vovu_zira::Result;

acp::types::AcpAgentConfig config_with(std::map<std::string, std::string> env) {
  return sdk_config("sdk", "SDK Agent", std::move(env));
}

// A generation whose record lives in `turns` (in memory when empty).
asio::awaitable<AgentPtr> launch(acp::types::AcpAgentConfig c, std::filesystem::path cwd,
                                 std::filesystem::path turns = std::filesystem::path()) {
  return acp_agent_fixture::launch(std::move(c), std::move(cwd), TurnLimits(), std::move(turns), 2s);
}

void touch_file(const std::filesystem::path& p) { std::ofstream(p) << "go"; }

// A session_for run as a task of its own. The test's coroutine looks at it
// from whichever worker thread it runs on, so the answer is published by
// `done`, set once `got` holds it.
struct Waiter {
  std::optional<Result<SessionPtr>> got;
  std::atomic<bool> done{false};
};
std::shared_ptr<Waiter> wait_for_session(const asio::any_io_executor& ex, AgentPtr a, std::string key,
                                         std::filesystem::path root) {
  auto w = std::make_shared<Waiter>();
  rt::spawn(ex, [w, a, key, root]() -> asio::awaitable<void> {
    w->got = co_await a->session_for(key, in_dir(root));
    w->done = true;
  });
  return w;
}

const char* kConfigOptions =
    R"([{"id":"effort","name":"Effort","type":"select","category":"thought_level","currentValue":"low",)"
    R"("options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]},)"
    R"({"id":"model","name":"Model","type":"select","category":"model","currentValue":"m1",)"
    R"("options":[{"value":"m1","name":"M1"},{"value":"m2","name":"M2"}]}])";
const char* kModes = R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]})";

TEST(AcpAgentSessions, NewSessionParametersAndFirstDossier) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    std::filesystem::create_directories(root / "extra");
    auto a_config = config_with(
        {{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_CONFIG_OPTIONS", kConfigOptions}, {"ACP_TEST_MODES", kModes}});
    auto a = co_await launch(a_config, root);
    auto options = in_dir(root);
    options.additional = {root / "extra"};
    options.instructions = "Keep answers short.";
    auto session = co_await a->session_for("conv", options);
    CO_ASSERT(session.ok());
    auto s = *session;
    auto news = requests(log, "session/new");
    CO_ASSERT(news.size() == 1u);
    // cwd, additionalDirectories, mcpServers in that order; no _meta for this adapter.
    Json expected = Json::object();
    expected["cwd"] = root.string();
    expected["additionalDirectories"] = Json::array({(root / "extra").string()});
    expected["mcpServers"] = Json::array();
    EXPECT_EQ(reda_vovu_zira::json::compact(news[0]), expected.dump());
    EXPECT_TRUE((co_await s->life()).is_live());
    EXPECT_FALSE(s->system_prompt);
    auto briefing = co_await s->briefing();
    CO_ASSERT(briefing.has_value());
    EXPECT_NE(briefing->find("Keep answers short."), std::string::npos);
    // Applied starts from what the agent reported.
    auto applied = co_await s->applied();
    EXPECT_EQ(applied.mode, "ask");
    EXPECT_EQ(applied.options["effort"], (Json{{"value", "low"}}));
    EXPECT_EQ(s->roots.size(), 2u);
    // The first dossier is stored under this generation.
    auto dossier = a->retained_dossier("conv", false);
    CO_ASSERT(dossier.ok() && dossier->has_value());
    EXPECT_EQ((*dossier)->id, s->id);
    EXPECT_EQ((*dossier)->instance, a->instance);
    EXPECT_EQ((*dossier)->process_id, *a->process_id);
    EXPECT_EQ((*dossier)->adapter_version, "1.2.3");
    EXPECT_EQ((*dossier)->briefing, briefing);
    EXPECT_EQ((*dossier)->config.modes, Json::parse(kModes));
    // A second request for the key gets the same session without a new open.
    auto again = co_await a->session_for("conv", acp::types::OpenOptions{});
    CO_ASSERT(again.ok());
    EXPECT_EQ(*again, s);
    // Probe and one-off conversations keep no dossier; a short key that is not one does.
    const std::vector<std::string> keys = {"deza-vezi:config-probe", "request:1", "request"};
    for (const auto& key : keys) {
      auto opened = co_await a->session_for(key, in_dir(root));
      CO_ASSERT(opened.ok());
      auto kept = a->retained_dossier(key, false);
      CO_ASSERT(kept.ok());
      EXPECT_EQ(kept->has_value(), key == "request") << key;
    }
    // Checked directories: relative and missing.
    const std::filesystem::path relative_dir = "relative/dir";
    auto relative = co_await a->session_for("rel", in_dir(relative_dir));
    EXPECT_EQ(relative.error(), "cwd relative/dir must be an absolute path");
    auto missing_dir = in_dir(root);
    missing_dir.additional = {root / "gone"};
    auto missing = co_await a->session_for("gone", missing_dir);
    EXPECT_EQ(missing.error(), "additional directory " + (root / "gone").string() + " does not exist");
    // A failed slot is removed by its waiter.
    auto guard = co_await a->slots_mu.lock();
    EXPECT_EQ(a->slots.count("rel") + a->slots.count("gone"), 0u);
    guard.unlock();
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, BriefingDeliveryFollowsTheAdapter) {
  agent::Agent a(std::nullopt, rt::watch<agent::StopCell>(std::nullopt).first);
  struct Case {
    std::optional<std::string> adapter;
    bool as_system_prompt;
  };
  const std::vector<Case> cases = {
      {"@agentclientprotocol/claude-agent-acp 0.5.1", true},
      {"@agentclientprotocol/claude-agent-acp", true},
      {"@agentclientprotocol/claude-agent-acp-fork 1.0", false},
      {"codex-acp 0.3.1", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    a.adapter = c.adapter;
    auto [system_prompt, briefing] = a.deliver(std::string("brief"));
    EXPECT_EQ(system_prompt.has_value(), c.as_system_prompt) << c.adapter.value_or("(none)");
    EXPECT_EQ(briefing.has_value(), !c.as_system_prompt) << c.adapter.value_or("(none)");
    auto [no_prompt, no_briefing] = a.deliver(std::nullopt);
    EXPECT_FALSE(no_prompt || no_briefing);
  }
}

TEST(AcpAgentSessions, ThreeWaitersShareOneOpening) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    const auto hold = root / "release";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_HOLD_NEW", hold.string()}});
    auto a = co_await launch(a_config, root);
    auto results = std::make_shared<std::vector<Result<SessionPtr>>>();
    auto mu = std::make_shared<std::mutex>();
    for (int i = 0; i < 3; ++i) {
      rt::spawn(ex, [a, root, results, mu]() -> asio::awaitable<void> {
        auto r = co_await a->session_for("shared", in_dir(root));
        std::lock_guard lk(*mu);
        results->push_back(std::move(r));
      });
    }
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 1; }));
    touch_file(hold);
    CO_ASSERT(co_await eventually([&] {
      std::lock_guard lk(*mu);
      return results->size() == 3;
    }));
    {
      // Let go before the next suspension: the coroutine may resume on another thread.
      std::lock_guard lk(*mu);
      for (auto& r : *results) {
        CO_ASSERT(r.ok());
        EXPECT_EQ(*r, *results->front());
      }
    }
    EXPECT_EQ(requests(log, "session/new").size(), 1u);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

// The opening runs beside the waiter that started it, but is no part of it:
// that waiter dropped while session/new is held, the opening goes on and a
// later waiter gets its session.
TEST(AcpAgentSessions, OpeningOutlivesItsFirstWaiter) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    const auto hold = root / "release";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_HOLD_NEW", hold.string()}});
    auto a = co_await launch(a_config, root);
    auto first = std::make_shared<std::optional<Result<SessionPtr>>>();
    auto starter = rt::spawn(
        ex, [a, root, first]() -> asio::awaitable<void> { *first = co_await a->session_for("kept", in_dir(root)); });
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 1; }));
    starter.abort();
    CO_ASSERT(co_await eventually([&] { return starter.finished(); }));
    EXPECT_FALSE(first->has_value());
    auto later = wait_for_session(ex, a, "kept", root);
    touch_file(hold);
    CO_ASSERT(co_await eventually([&] { return later->done.load(); }));
    CO_ASSERT(later->got->ok());
    SessionPtr opened = **later->got;
    EXPECT_EQ(opened->id, "sess-1");
    EXPECT_EQ(requests(log, "session/new").size(), 1u);
    {
      auto g = co_await a->slots_mu.lock();
      CO_ASSERT(a->slots.count("kept") == 1u);
      EXPECT_EQ(a->slots.at("kept")->ready(), opened);
    }
    auto dossier = a->retained_dossier("kept", false);
    EXPECT_TRUE(dossier.ok() && dossier->has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, OpeningAndSlotCapacities) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    const auto hold = root / "release";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_HOLD_NEW", hold.string()}});
    auto a = co_await launch(a_config, root);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 16; ++i) {
      rt::spawn(ex, [a, root, done, i]() -> asio::awaitable<void> {
        auto r = co_await a->session_for("held-" + std::to_string(i), in_dir(root));
        EXPECT_TRUE(r.ok());
        ++*done;
      });
    }
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 16; }));
    // The 17th opening is refused at once, and leaves no slot.
    auto refused = co_await a->session_for("seventeenth", in_dir(root));
    EXPECT_EQ(refused.error(), "ACP opening capacity exceeded");
    {
      auto g = co_await a->slots_mu.lock();
      EXPECT_EQ(a->slots.count("seventeenth"), 0u);
    }
    touch_file(hold);
    CO_ASSERT(co_await eventually([&] { return done->load() == 16; }));

    // Fill the table to 128 conversations.
    for (int i = 16; i < 128; ++i) {
      auto r = co_await a->session_for("held-" + std::to_string(i), in_dir(root));
      CO_ASSERT(r.ok());
    }
    // Every session is Live: nothing can give its place up.
    auto full = co_await a->session_for("new", in_dir(root));
    EXPECT_EQ(full.error(), "ACP session capacity exceeded; close an idle conversation");
    // Two Released sessions: the one used least recently goes; one still held is skipped.
    std::vector<SessionPtr> picked;
    const std::vector<std::string> released = {"held-5", "held-9", "held-2"};
    for (const auto& key : released) {
      auto s = co_await a->known_session(key);
      CO_ASSERT(s.ok() && *s);
      (void)co_await (*s)->claim_for_close();
      picked.push_back(*s);
    }
    {
      auto g = co_await picked[1]->last_use_mu.lock();
      picked[1]->last_use_at -= 10s;  // held-9: the oldest
    }
    {
      auto g = co_await picked[2]->last_use_mu.lock();
      picked[2]->last_use_at -= 20s;  // held-2: older still, but this test holds it
    }
    const auto evicted_id = picked[1]->id;
    SessionPtr still_held = picked[2];
    picked.clear();
    LogCapture logs("info");
    auto fresh = co_await a->session_for("new", in_dir(root));
    CO_ASSERT(fresh.ok());
    {
      auto g = co_await a->slots_mu.lock();
      EXPECT_EQ(a->slots.size(), 128u);
      EXPECT_EQ(a->slots.count("held-9"), 0u);
      EXPECT_EQ(a->slots.count("held-2"), 1u);
    }
    EXPECT_NE(logs.text().find("acp: 'SDK Agent' gave the place of released session " + evicted_id +
                               " up to a new conversation (it will be restored from its dossier on its next turn)"),
              std::string::npos);
    EXPECT_FALSE(a->handler->sessions().entry(evicted_id));
    // Its dossier stays; it lost its place here, but this agent cannot load sessions back.
    auto kept = a->retained_dossier("held-9", false);
    EXPECT_TRUE(kept.ok() && kept->has_value());
    EXPECT_FALSE(a->evicted_here("held-9"));
    // A closed conversation gives its place and its dossier up.
    auto closed = co_await a->close_session("held-9");
    EXPECT_TRUE(closed.ok() && *closed);
    auto unknown = co_await a->close_session("never-opened");
    EXPECT_TRUE(unknown.ok() && !*unknown);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, CloseWhileSessionNewIsHeld) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    const auto hold = root / "release";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                          {"ACP_TEST_HOLD_NEW", hold.string()},
                                          {"ACP_TEST_SESSION_CLOSE", "1"}});
    auto a = co_await launch(a_config,
                             root);
    auto got = wait_for_session(ex, a, "c", root);
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 1; }));
    std::shared_ptr<agent::SessionSlot> slot;
    {
      auto g = co_await a->slots_mu.lock();
      slot = a->slots.at("c");
    }
    auto closed = co_await a->close_session("c");
    CO_ASSERT(closed.ok());
    EXPECT_TRUE(*closed);
    CO_ASSERT(co_await eventually([&] { return got->done.load(); }));
    EXPECT_EQ(got->got->error(), "session closed while it was opening");
    touch_file(hold);
    // The session the agent opened after all is closed on it, and nothing stays.
    CO_ASSERT(co_await eventually([&] { return slot->opener.finished(); }));
    CO_ASSERT(requests(log, "session/close").size() == 1);
    EXPECT_EQ(requests(log, "session/close")[0]["sessionId"], "sess-1");
    {
      auto g = co_await a->slots_mu.lock();
      EXPECT_TRUE(a->slots.empty());
    }
    EXPECT_FALSE(a->handler->sessions().entry("sess-1"));
    auto dossier = a->retained_dossier("c", false);
    EXPECT_TRUE(dossier.ok() && !dossier->has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, SessionNewThatNeverAnswersStopsTheGeneration) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    auto a_config = config_with({{"ACP_TEST_SILENT_NEW", "1"}, {"ACP_TEST_STDERR", R"(["error: stuck opening"])"}});
    auto a = co_await launch(a_config,
                             root);
    a->session_limits.open = 300ms;
    auto r = co_await a->session_for("c", in_dir(root));
    EXPECT_EQ(r.error(), "session/new timed out; ACP agent stopped — the agent said: error: stuck opening");
    EXPECT_TRUE(a->stopping.load());
    EXPECT_TRUE(a->peer->ended());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, RevivalLoadsAndReplaysSettingsInOrder) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                          {"ACP_TEST_LOAD_SESSION", "1"},
                                          {"ACP_TEST_SESSION_CLOSE", "1"},
                                          {"ACP_TEST_CONFIG_OPTIONS", kConfigOptions},
                                          {"ACP_TEST_MODES", kModes}});
    auto a = co_await launch(a_config,
                             root);
    auto info = co_await a->open_session("conv", in_dir(root));
    CO_ASSERT(info.ok());
    auto s = *(co_await a->known_session("conv"));
    CO_ASSERT(s);
    // Two settings the node set, recorded as a settings change would.
    const std::vector<acp::types::ConfigChange> made = {
        acp::types::ConfigChange::set_option("model", Json{{"value", "m2"}}),
        acp::types::ConfigChange::set_option("effort", Json{{"value", "high"}}), acp::types::ConfigChange::set_mode("code")};
    for (const auto& change : made) {
      auto applied = co_await a->apply_config(s->id, change);
      CO_ASSERT(applied.ok());
      auto g = co_await s->applied_mu.lock();
      s->applied_settings.record(*applied);
    }
    // Released as the idle release leaves it, then used again.
    (void)co_await s->claim_for_close();
    CO_ASSERT((co_await a->close_on_agent(s->id)).ok());
    const auto before = methods(log).size();
    auto again = co_await a->open_session("conv", acp::types::OpenOptions{});
    CO_ASSERT(again.ok());
    EXPECT_TRUE((co_await s->life()).is_live());
    auto after = methods(log);
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(after, (std::vector<std::string>{"session/load", "session/set_mode", "session/set_config_option",
                                               "session/set_config_option"}));
    auto sets = requests(log, "session/set_config_option");
    CO_ASSERT(sets.size() == 4u);
    EXPECT_EQ(sets[2]["configId"], "model");  // the model first
    EXPECT_EQ(sets[3]["configId"], "effort");
    auto load = requests(log, "session/load").back();
    // The SDK logs the parameters in its own order: compare the members.
    EXPECT_EQ(load.size(), 3u);
    EXPECT_EQ(load["sessionId"], s->id);
    EXPECT_EQ(load["cwd"], root.string());
    EXPECT_EQ(load["mcpServers"], Json::array());
    // The resumed configuration came from the load answer.
    CO_ASSERT(again->second.modes.has_value());
    EXPECT_EQ((*again->second.modes)["currentModeId"], "code");
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, FailedReplayLeavesTheSessionFailed) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                          {"ACP_TEST_LOAD_SESSION", "1"},
                                          {"ACP_TEST_SET_MODE", "error"},
                                          {"ACP_TEST_CONFIG_OPTIONS", kConfigOptions}});
    auto a = co_await launch(a_config,
                             root);
    auto s = *(co_await a->session_for("conv", in_dir(root)));
    {
      auto g = co_await s->applied_mu.lock();
      s->applied_settings.mode = "code";
      s->applied_settings.options["effort"] = Json{{"value", "high"}};
    }
    const auto recorded = co_await s->applied();
    (void)co_await s->claim_for_close();
    auto r = co_await a->open_session("conv", acp::types::OpenOptions{});
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().rfind("acp_session_restore_failed: could not restore mode: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("unknown mode code"), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with("; no prompt sent; close and explicitly reopen the conversation to recover"));
    // The later change was never sent and nothing was recorded again.
    EXPECT_TRUE(requests(log, "session/set_config_option").empty());
    EXPECT_EQ(co_await s->applied(), recorded);
    // Every later use answers the same text without contacting the agent.
    const auto sent = methods(log).size();
    auto later = co_await a->open_session("conv", acp::types::OpenOptions{});
    EXPECT_EQ(later.error(), r.error());
    EXPECT_EQ(methods(log).size(), sent);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, RestoreChecksTheDossierFirst) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_LOAD_SESSION", "1"}});
    auto a = co_await launch(a_config, root);
    // A live group of unrelated processes under a recorded id (the id was reused).
    proc::Command sleep_cmd("sleep", {"30"});
    sleep_cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
    sleep_cmd.group = proc::Group::new_group;
    sleep_cmd.kill_on_drop = proc::KillOnDrop::group;
    auto unrelated = std::move(proc::spawn(ex, sleep_cmd)).value();
    const auto reused = static_cast<std::uint32_t>(unrelated.pid());
    auto base = [&] {
      agent::restore::Dossier d;
      d.id = "prior";
      d.process_id = 1;  // set by each case
      d.opened.cwd = root;
      d.roots = *agent::roots::capture(root, {});
      d.instance = "an-earlier-generation";
      return d;
    };
    struct Case {
      std::string name;
      std::string id;
      std::uint32_t process_id;
      std::string error;  // empty: restored
    };
    const std::vector<Case> cases = {
        {"empty id", "", 1, "acp_session_context_invalid: invalid native session id"},
        {"257-byte id", std::string(257, 'x'), 1, "acp_session_context_invalid: invalid native session id"},
        {"process id 0", "p", 0, "acp_session_context_invalid: invalid prior process id"},
        {"top bit set", "p", 0x80000001u, "acp_session_context_invalid: invalid prior process id"},
        {"256-byte id, unrelated live group", std::string(256, 'y'), reused, ""},
    };
    for (const auto& c : cases) {
      auto d = base();
      d.id = c.id;
      d.process_id = c.process_id;
      CO_ASSERT(a->write_dossier(c.name, d).ok());
      auto r = co_await a->session_for_known(c.name, acp::types::OpenOptions{}, false);
      if (c.error.empty()) {
        if (!r.ok()) {
          ADD_FAILURE() << c.name << ": " << r.error();
          co_return;
        }
        EXPECT_TRUE((co_await (*r)->life()).is_live()) << c.name;
        EXPECT_EQ(requests(log, "session/load").back()["sessionId"], c.id);
      } else {
        EXPECT_EQ(r.error(), c.error) << c.name;
        // The stored dossier is untouched.
        auto kept = a->retained_dossier(c.name, false);
        CO_ASSERT(kept.ok() && kept->has_value());
        EXPECT_EQ((*kept)->process_id, c.process_id);
      }
    }
    // No dossier and not explicit: nothing is opened.
    auto lost = co_await a->session_for_known("nothing", acp::types::OpenOptions{}, false);
    EXPECT_EQ(lost.error(), std::string(agent::kContextLost));
    // A dossier that does not decode is reported, and left as it was.
    CO_ASSERT(a->records->save_context("sdk", "broken", a->binding(), Json{{"id", 5}}).ok());
    auto broken = co_await a->session_for("broken", in_dir(root));
    EXPECT_EQ(broken.error(), "acp_session_context_invalid: missing field `process_id`");
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

// Whether a child that was just spawned runs its new program. The spawn
// returns once the child has left this process's memory, which can be before
// the kernel has set up the new program's environment: until then the
// environment reads empty (while /proc/<pid>/exe already names the new
// program), so the child cannot be told by its marks yet.
bool runs_its_program(pid_t pid) { return !file_text("/proc/" + std::to_string(pid) + "/environ").empty(); }

// The agent's group is recognised by its mark, not by its id alone.
TEST(AcpAgentSessions, PreviousGroupCountsOnlyWithTheAgentMark) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path) -> asio::awaitable<void> {
    auto sleeper = [&](proc::env::Env env) {
      proc::Command cmd("sleep", {"30"});
      cmd.env = proc::env::for_child(env, proc::env::PathChoice::inherited);
      cmd.group = proc::Group::new_group;
      cmd.kill_on_drop = proc::KillOnDrop::group;
      return std::move(proc::spawn(ex, cmd)).value();
    };
    auto plain = sleeper({});
    auto marked = sleeper({{"DEZA_VEZI_ACP_AGENT", "sdk"}});
    CO_ASSERT(co_await eventually([&] { return runs_its_program(plain.pid()) && runs_its_program(marked.pid()); }));
    auto alive = agent::restore::agent_member_alive(plain.pid(), "sdk");
    CO_ASSERT(alive.ok());
    EXPECT_FALSE(*alive);
    alive = agent::restore::agent_member_alive(marked.pid(), "sdk");
    CO_ASSERT(alive.ok());
    EXPECT_TRUE(*alive);
    alive = agent::restore::agent_member_alive(marked.pid(), "other");
    CO_ASSERT(alive.ok());
    EXPECT_FALSE(*alive);
    auto refused = co_await agent::restore::confirm_retired(static_cast<std::uint32_t>(marked.pid()), "sdk");
    EXPECT_EQ(refused.error(),
              "acp_session_restore_failed: the previous ACP process or its tools are still alive; stop that previous "
              "process before resuming; no prompt sent");
    EXPECT_TRUE((co_await agent::restore::confirm_retired(static_cast<std::uint32_t>(plain.pid()), "sdk")).ok());
    (void)plain.kill(SIGKILL);
    (void)marked.kill(SIGKILL);
    (void)co_await plain.wait_for(2s);
    (void)co_await marked.wait_for(2s);
  }(runtime.executor(), tmp.path()));
}

// A member caught in an exec shows no environment for a moment: the scan
// waits for it rather than take a marked member for an unmarked one. The
// shells here exec themselves over and over, so a good part of their time
// is spent inside an exec; a process whose environment is empty for good
// counts as unmarked once the short wait is over.
TEST(AcpAgentSessions, PreviousGroupMemberInAnExecIsJudgedOnceItRuns) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto again = root / "again.sh";
    testkit::write_file(again, "exec /bin/sh \"$0\"\n");
    struct Case {
      std::string name;
      std::string program;
      std::vector<std::string> args;
      std::optional<proc::env::Env> env;  // none: an empty environment
      bool alive;
      int scans;
    };
    const std::vector<Case> cases = {
        {"marked, execing", "sh", {again.string()}, proc::env::Env{{"DEZA_VEZI_ACP_AGENT", "sdk"}}, true, 40},
        {"unmarked, execing", "sh", {again.string()}, proc::env::Env{}, false, 10},
        {"empty environment", "sleep", {"30"}, std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
      proc::Command cmd(c.program, c.args);
      if (c.env) cmd.env = proc::env::for_child(*c.env, proc::env::PathChoice::inherited);
      cmd.group = proc::Group::new_group;
      cmd.kill_on_drop = proc::KillOnDrop::group;
      auto child = std::move(proc::spawn(ex, cmd)).value();
      int wrong = 0;
      for (int i = 0; i < c.scans; ++i) {
        auto alive = agent::restore::agent_member_alive(child.pid(), "sdk");
        CO_ASSERT(alive.ok());
        if (*alive != c.alive) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << c.name << ": " << wrong << " of " << c.scans << " scans judged it wrongly";
      (void)child.kill(SIGKILL);
      (void)co_await child.wait_for(2s);
    }
  }(runtime.executor(), tmp.path()));
}

// One durable record, two generations: the first is killed while its tool
// runs; the second refuses the restore until the tool is gone, then loads the
// session and replays its settings before anything else.
TEST(AcpAgentSessions, RestoreAfterTheAgentWasKilled) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto turns = root / "acp-turns";
    const auto log1 = root / "first.log";
    const auto log2 = root / "second.log";
    const auto tool_pid_file = root / "tool.pid";
    auto first_config = config_with({{"ACP_TEST_LOG", log1.string()},
                                              {"ACP_TEST_LOAD_SESSION", "1"},
                                              {"ACP_TEST_GRANDCHILD", tool_pid_file.string()}});
    auto first = co_await launch(first_config,
                                 root, turns);
    auto s = *(co_await first->session_for("conv", in_dir(root)));
    auto changed = co_await first->apply_config(s->id, acp::types::ConfigChange::set_mode("code"));
    CO_ASSERT(changed.ok());
    {
      auto g = co_await s->applied_mu.lock();
      s->applied_settings.record(*changed);
    }
    CO_ASSERT((co_await first->save_context("conv", s)).ok());
    CO_ASSERT(co_await eventually([&] { return std::filesystem::exists(tool_pid_file); }));
    const auto tool = static_cast<pid_t>(std::stol(file_text(tool_pid_file)));
    ::kill(static_cast<pid_t>(*first->process_id), SIGKILL);
    CO_ASSERT(co_await eventually([&] { return first->failure().has_value(); }));

    auto second_config = config_with({{"ACP_TEST_LOG", log2.string()}, {"ACP_TEST_LOAD_SESSION", "1"}});
    auto second = co_await launch(second_config,
                                  root, turns);
    auto refused = co_await second->session_for_known("conv", acp::types::OpenOptions{}, false);
    EXPECT_EQ(refused.error(),
              "acp_session_restore_failed: the previous ACP process or its tools are still alive; stop that previous "
              "process before resuming; no prompt sent");
    // Stop the tool: the whole group it runs in (its shell starts short
    // sleeps), whose dead leader still holds the group id.
    const auto group = static_cast<pid_t>(*first->process_id);
    ::killpg(group, SIGKILL);
    CO_ASSERT(co_await eventually([&] {
      auto alive = agent::restore::agent_member_alive(group, "sdk");
      return alive.ok() && !*alive;
    }));
    (void)tool;
    auto restored = co_await second->session_for_known("conv", acp::types::OpenOptions{}, false);
    if (!restored.ok()) {
      ADD_FAILURE() << restored.error();
      co_return;
    }
    EXPECT_EQ((*restored)->id, s->id);
    EXPECT_TRUE((co_await (*restored)->life()).is_live());
    auto seen = methods(log2);
    CO_ASSERT(seen.size() >= 3u);
    EXPECT_EQ(seen[1], "session/load");
    EXPECT_EQ(seen[2], "session/set_mode");
    // The dossier now names the second generation.
    auto claimed = second->retained_dossier("conv", false);
    CO_ASSERT(claimed.ok() && claimed->has_value());
    EXPECT_EQ((*claimed)->instance, second->instance);
    EXPECT_EQ((*claimed)->process_id, *second->process_id);
    co_await stop(first);
    co_await stop(second);
  }(runtime.executor(), tmp.path()));
}

// Answers the SDK never sends: a numeric and an empty session id.
TEST(AcpAgentSessions, SessionNewAnswersWithoutAUsableId) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    acp::types::AcpAgentConfig c;
    c.id = "raw";
    c.name = "Raw Agent";
    c.command = "node";
    c.args = {(agents_dir() / "raw-agent.mjs").string()};
    c.env = {{"RAW_AGENT_SCRIPT", R"([{"answer":1,"result":{"protocolVersion":1,"agentCapabilities":{}}},)"
                                  R"({"answer":1,"result":{"sessionId":5}},{"answer":1,"result":{"sessionId":""}},)"
                                  R"({"hang":true}])"}};
    auto a = co_await launch(c, root);
    auto numeric = co_await a->session_for("one", in_dir(root));
    EXPECT_EQ(numeric.error(), "session/new answered without a session id");
    auto empty = co_await a->session_for("two", in_dir(root));
    EXPECT_EQ(empty.error(), "acp_session_identity_invalid: session ID must be 1..256 bytes");
    // Nothing was registered or kept, and the generation still runs.
    EXPECT_FALSE(a->handler->sessions().entry(""));
    EXPECT_FALSE(a->failure());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, DroppedOpeningAndRestore) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    const auto hold = root / "release";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                          {"ACP_TEST_HOLD_NEW", hold.string()},
                                          {"ACP_TEST_LOAD_SESSION", "1"},
                                          {"ACP_TEST_SILENT_LOAD", "1"}});
    auto a = co_await launch(a_config,
                             root);
    // An opening task dropped while session/new is held.
    auto got = wait_for_session(ex, a, "c", root);
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 1; }));
    {
      auto g = co_await a->slots_mu.lock();
      a->slots.at("c")->opener.abort();
    }
    CO_ASSERT(co_await eventually([&] { return got->done.load(); }));
    EXPECT_EQ(got->got->error(), "session opener stopped before completion");
    {
      auto g = co_await a->slots_mu.lock();
      EXPECT_EQ(a->slots.count("c"), 0u);
    }
    touch_file(hold);
    // A restore dropped while session/load is outstanding.
    auto s = *(co_await a->session_for("d", in_dir(root)));
    (void)co_await s->claim_for_close();
    auto reviving = rt::spawn(ex, [a, s]() -> asio::awaitable<void> { (void)co_await a->live_session(s); });
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/load").size() == 1; }));
    reviving.abort();
    CO_ASSERT(co_await eventually([&] { return reviving.finished(); }));
    auto life = co_await s->life();
    EXPECT_EQ(life, agent::SessionLife::failed("acp_session_restore_failed: restoration did not complete; close and "
                                               "explicitly reopen the conversation"));
    // The turn lock was let go with the task.
    EXPECT_TRUE(s->turn.try_lock().has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, UnansweredCloseAndLoad) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()},
                                 {"ACP_TEST_SESSION_CLOSE", "1"},
                                 {"ACP_TEST_LOAD_SESSION", "1"},
                                 {"ACP_TEST_SILENT_CLOSE", "1"},
                                 {"ACP_TEST_SILENT_LOAD", "1"}});
    auto a = co_await launch(a_config, root);
    a->session_limits.management = 300ms;
    a->session_limits.load = 300ms;
    // A close the agent never answers: the text, but the conversation is gone.
    CO_ASSERT((co_await a->session_for("closing", in_dir(root))).ok());
    auto closed = co_await a->close_session("closing");
    EXPECT_EQ(closed.error(), "session/close timed out");
    {
      auto g = co_await a->slots_mu.lock();
      EXPECT_EQ(a->slots.count("closing"), 0u);
    }
    auto gone = a->retained_dossier("closing", false);
    EXPECT_TRUE(gone.ok() && !gone->has_value());
    // A load the agent never answers fails the restore for good.
    auto s = *(co_await a->session_for("loading", in_dir(root)));
    (void)co_await s->claim_for_close();
    auto r = co_await a->open_session("loading", acp::types::OpenOptions{});
    EXPECT_EQ(r.error(),
              "acp_session_restore_failed: session/load timed out; no prompt sent; close and explicitly reopen the "
              "conversation to recover");
    EXPECT_FALSE(a->failure());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentSessions, OpenSessionOfAnAgentThatDoesNotRun) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([]() -> asio::awaitable<void> {
    auto r = co_await acp::open_session("not-configured-here", "cli", acp::types::OpenOptions{});
    EXPECT_EQ(r.error(), "no such ACP agent running: not-configured-here");
  }());
}

TEST(AcpAgentSessions, DossierBindingAndAdapterDowngrade) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    auto a_config = config_with({});
    auto a = co_await launch(a_config, root);  // adapter "deza-vezi-test-agent 1.2.3"
    agent::restore::Dossier d;
    d.id = "s";
    d.process_id = 7;
    d.opened.cwd = root;
    struct Case {
      std::optional<std::string> stored;
      bool downgrade;
    };
    // Parts compare as numbers: 1.2.10 is newer than 1.2.3.
    const std::vector<Case> cases = {{"1.2.3", false}, {"1.2.10", true}, {"1.10.0", true},
                                     {"1.1.99", false}, {"v1.2.4", true}, {std::nullopt, false}};
    for (const auto& c : cases) {
      const auto key = "conv-" + c.stored.value_or("null");
      d.adapter_version = c.stored;
      CO_ASSERT(a->write_dossier(key, d).ok());
      auto read = a->retained_dossier(key, false);
      if (c.downgrade) {
        EXPECT_EQ(read.error(), "acp_session_identity_changed: the adapter was downgraded from " + *c.stored +
                                    " to 1.2.3; reopen this conversation to start a new session");
        // Discarding a stale dossier removes it.
        auto discarded = a->retained_dossier(key, true);
        EXPECT_TRUE(discarded.ok() && !discarded->has_value()) << key;
        auto again = a->retained_dossier(key, false);
        EXPECT_TRUE(again.ok() && !again->has_value()) << key;
      } else {
        EXPECT_TRUE(read.ok() && read->has_value()) << key;
      }
    }
    // A dossier stored under another binding answers the binding text, not the missing one.
    CO_ASSERT(a->records->save_context("sdk", "elsewhere", std::string(64, 'a'), *d.encode()).ok());
    EXPECT_EQ(a->require_dossier("elsewhere").error(),
              "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this "
              "conversation to start a new session");
    EXPECT_EQ(a->require_dossier("nothing").error(), std::string(agent::kContextLost));
    // A path that is not UTF-8 is an encode error, and nothing is stored.
    d.opened.cwd = std::string("/tmp/bad\xff");
    EXPECT_EQ(a->write_dossier("bad", d).error(),
              "acp_session_context_encode: path contains invalid UTF-8 characters");
    auto bad = a->retained_dossier("bad", false);
    EXPECT_TRUE(bad.ok() && !bad->has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

// A new session whose first dossier cannot be stored is published Failed.
TEST(AcpAgentSessions, UnstorableFirstDossierPublishesAFailedSession) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    auto a_config = config_with({});
    auto a = co_await launch(a_config, root);
    a->records->set_retention_limits({.contexts = 1024, .bytes = 16});
    auto opened = co_await a->session_for("conv", in_dir(root));
    CO_ASSERT(opened.ok());
    auto life = co_await (*opened)->life();
    EXPECT_TRUE(life.is_failed());
    EXPECT_EQ(life.text.rfind("acp_session_context_capacity", 0), 0u) << life.text;
    // Its slot keeps it; every use answers the text.
    auto again = co_await a->open_session("conv", acp::types::OpenOptions{});
    EXPECT_EQ(again.error(), life.text);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

}  // namespace
}  // namespace agent_sessions_test
