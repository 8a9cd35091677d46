// Prompt turns on real generations of the SDK test agent: a named turn with
// its briefing, streamed chunks and replay; the answer and usage readings;
// cancels in each phase, checked against the agent's own log; the deadline
// and grace failures that take the generation out of service; an agent that
// dies mid-turn and the resumed turn on the next generation; the admission
// refusals and what they give back.
#include <csignal>
#include <set>

#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/agent/turn.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/records.hpp"
#include "acp/types.hpp"
#include "acp/usage/files.hpp"

#include "agent_fixture.hpp"

namespace agent_turn_test {

namespace {

using namespace acp_agent_fixture;
using agent::PromptSession;
using agent::TurnResult;
using reda_vovu_zira::acp::prompt::Prompt;

// Every agent in this file has the id "sdk-turns", and the uncertain-turn test relies on this to
// probe the record directly.
acp::types::AcpAgentConfig config_with(std::map<std::string, std::string> env) {
  return sdk_config("sdk-turns", "SDK Agent", std::move(env));
}

// The turns path defaults to empty. Tests that rely on replay, the record or resume pass
// root/"acp-turns" instead.
asio::awaitable<AgentPtr> launch(acp::types::AcpAgentConfig c, std::filesystem::path cwd,
                                 TurnLimits limits = TurnLimits(), std::filesystem::path turns = std::filesystem::path()) {
  return acp_agent_fixture::launch(std::move(c), std::move(cwd), limits, std::move(turns), 2s);
}

// The text of the n-th prompt the agent received.
std::string prompt_text(const std::filesystem::path& log, std::size_t n) {
  auto prompts = requests(log, "session/prompt");
  if (n >= prompts.size()) return "<none>";
  return prompts[n]["prompt"][0].value("text", "");
}

// Collects the chunk texts a turn streams.
struct Chunks {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();

  acp::client::EventSink sink() const {
    auto m = mu;
    auto t = texts;
    // Only Update events are kept. An update without content text adds "" rather than being
    // skipped, so the number of updates stays visible.
    return std::make_shared<const std::function<void(acp::client::AcpEvent)>>([m, t](acp::client::AcpEvent e) {
      if (auto* u = std::get_if<acp::client::AcpEvent::Update>(&e.event)) {
        std::lock_guard lk(*m);
        t->push_back(u->update["content"].value("text", ""));
      }
    });
  }
  // Returns a copy taken under the lock, so the caller compares a stable list.
  std::vector<std::string> get() const {
    std::lock_guard lk(*mu);
    return *texts;
  }
};

// The instructions given here become the session's briefing, which the first prompt of the
// conversation then carries.
acp::types::OpenOptions briefed(const std::filesystem::path& cwd) {
  acp::types::OpenOptions o;
  o.cwd = cwd;
  o.instructions = "Keep answers short.";
  return o;
}

// Wall-clock milliseconds used as a turn's issue time. A repeat is answered from the record only
// when it reuses the same issue time and content.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Searching again from at + 1 also counts overlapping matches. The tests use this to prove the
// generation suffix appears exactly once.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// On success this yields the "<ok>" text, so a turn that wrongly succeeds still prints a
// comparable value in the failure message.
std::string error_of(const TurnResult& r) { return r.result.ok() ? std::string("<ok>") : r.result.error(); }

TEST(AcpTurnRun, NamedTurnCarriesTheBriefingOnceStreamsAndReplays) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // ACP_TEST_UPDATES = 3 makes the agent stream three updates, which arrive as "chunk 0" to
    // "chunk 2".
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_UPDATES", "3"}});
    auto a = co_await launch(a_config, root, TurnLimits(), root / "acp-turns");
    auto opened = co_await a->session_for("conv", briefed(root));
    CO_ASSERT(opened.ok());
    auto s = *opened;
    auto briefing = co_await s->briefing();
    CO_ASSERT(briefing.has_value());

    Chunks chunks;
    // Kept so that the replay below reuses the exact issue time. A different time would make it a
    // conflict rather than a repeat.
    const auto issued = now_ms();
    auto first = co_await a->prompt_recorded(PromptSession::named("conv"), "t1", Prompt::from("hello"),
                                             chunks.sink(), issued);
    CO_ASSERT(first.result.ok());
    EXPECT_EQ(first.result.value().stop_reason, "end_turn");
    EXPECT_EQ(first.result.value().session_id, s->id);
    CO_ASSERT(first.snapshot.has_value());
    EXPECT_EQ(first.snapshot->value("state", ""), "finished");
    EXPECT_EQ(chunks.get(), (std::vector<std::string>{"chunk 0", "chunk 1", "chunk 2"}));
    // The briefing went in front of the first prompt and was spent.
    EXPECT_EQ(prompt_text(log, 0), *briefing + "\n\n---\n\nhello");
    EXPECT_FALSE((co_await s->briefing()).has_value());

    auto second = co_await a->prompt_recorded(PromptSession::named("conv"), "t2", Prompt::from("again"),
                                              chunks.sink(), now_ms());
    CO_ASSERT(second.result.ok());
    EXPECT_EQ(prompt_text(log, 1), "again");

    // The same turn again: answered from the record, the agent not asked.
    auto replay = co_await a->prompt_recorded(PromptSession::named("conv"), "t1", Prompt::from("hello"),
                                              chunks.sink(), issued);
    CO_ASSERT(replay.result.ok());
    EXPECT_EQ(replay.result.value().stop_reason, "end_turn");
    EXPECT_EQ(replay.result.value().session_id, s->id);
    CO_ASSERT(replay.snapshot.has_value());
    EXPECT_EQ(replay.snapshot->value("replayed", false), true);
    EXPECT_EQ(requests(log, "session/prompt").size(), 2u);
    // Other content under the same turn id is a conflict.
    auto conflict = co_await a->prompt_recorded(PromptSession::named("conv"), "t1", Prompt::from("changed"),
                                                chunks.sink(), issued);
    EXPECT_EQ(error_of(conflict), "acp_turn_conflict: retained admission has different content or timestamp");
    EXPECT_FALSE(conflict.snapshot.has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpTurnRun, AnswersStopReasonsAndUsage) {
  testkit::TempDir tmp;
  // Debug level on the turn module so the warning about an unreadable usage is captured.
  LogCapture logs("reda_vovu_zira::acp::agent::turn=debug,warn");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root, LogCapture* captured)
                       -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The test agent's answer for each prompt text. The "usage" row shows that unknown usage
    // members ("mine") are dropped, and the "cached" row shows that null ones ("thoughtTokens")
    // are dropped.
    const char* answers =
        R"({"max":{"stopReason":"max_tokens"},"weird":{"stopReason":"weird"},"none":{},"text":"just text",)"
        R"("usage":{"stopReason":"end_turn","usage":{"totalTokens":10,"inputTokens":7,"outputTokens":3,"mine":1}},)"
        R"("cached":{"stopReason":"refusal","usage":{"totalTokens":5,"inputTokens":2,"outputTokens":3,)"
        R"("cachedReadTokens":1,"thoughtTokens":null}},)"
        R"("stringy":{"stopReason":"end_turn","usage":"lots"}})";
    auto a_config = config_with(
        {{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_ANSWERS", answers}, {"ACP_TEST_SESSION_CLOSE", "1"}});
    auto a = co_await launch(a_config, root);
    struct Row {
      const char* prompt;
      const char* stop;        // expected stop reason, or null for an error
      const char* usage;       // expected usage JSON, or null for none
      const char* error_head;  // expected error prefix
    };
    // Rows with a null stop expect a decode failure. That happens for an unknown stopReason
    // ("weird"), a missing one ("none") and a non-object answer ("text"). "stringy" still
    // succeeds, but its non-object usage is left out and only logged.
    const Row rows[] = {
        {"max", "max_tokens", nullptr, nullptr},
        {"usage", "end_turn", R"({"totalTokens":10,"inputTokens":7,"outputTokens":3})", nullptr},
        {"cached", "refusal", R"({"totalTokens":5,"inputTokens":2,"outputTokens":3,"cachedReadTokens":1})", nullptr},
        {"stringy", "end_turn", nullptr, nullptr},
        {"weird", nullptr, nullptr, "decode session/prompt response: "},
        {"none", nullptr, nullptr, "decode session/prompt response: "},
        {"text", nullptr, nullptr, "decode session/prompt response: "},
    };
    int n = 0;
    for (const auto& row : rows) {
      auto sink = Chunks().sink();
      // A distinct one-off name per row gives each prompt its own conversation, even though the
      // turn id "turn" repeats.
      auto got = co_await a->prompt_recorded(PromptSession::one_off("r" + std::to_string(n++)), "turn",
                                             Prompt::from(row.prompt), sink, now_ms());
      if (row.stop == nullptr) {
        EXPECT_TRUE(starts_with(error_of(got), row.error_head)) << row.prompt << ": " << error_of(got);
        // A failed turn's error carries the generation suffix, and exactly once.
        EXPECT_EQ(occurrences(error_of(got), agent::generation_suffix(a->generation)), 1u) << error_of(got);
        continue;
      }
      if (!got.result.ok()) {
        ADD_FAILURE() << row.prompt << ": " << got.result.error();
        continue;
      }
      EXPECT_EQ(got.result.value().stop_reason, row.stop) << row.prompt;
      if (row.usage == nullptr) {
        EXPECT_FALSE(got.result.value().extra.has_value());
      } else {
        CO_ASSERT(got.result.value().extra.has_value());
        // Usage is compared in compact form, so member order and spacing in the agent's answer do
        // not matter.
        EXPECT_EQ(reda_vovu_zira::json::compact(*got.result.value().extra), row.usage);
      }
    }
    EXPECT_NE(captured->text().find("acp: 'SDK Agent' reported a usage this build cannot read: \"lots\""),
              std::string::npos);
    // Every one-off conversation was given back, failed turns included.
    const auto turns = sizeof(rows) / sizeof(rows[0]);
    // Polled with eventually, since a close may be logged after the turn's result has returned.
    EXPECT_TRUE(co_await eventually([&] { return requests(log, "session/close").size() == turns; }));
    co_await stop(a);
  }(runtime.executor(), tmp.path(), &logs));
}

// An agent that reports no usage: the turn's usage is read from the tool's
// own transcript, and a turn without one ends without usage after at most
// the reader's wait.
TEST(AcpTurnRun, NativeUsageFallbackReadsTheToolsTranscript) {
  testkit::TempDir tmp;
  LogCapture logs("reda_vovu_zira::acp::usage::files=debug,warn");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root, LogCapture* captured)
                       -> asio::awaitable<void> {
    const auto home = root / "codex-home";
    std::filesystem::create_directories(home);
    // This agent reports no usage itself. The reader is pointed at the same home and provider, and
    // the test expects a totalTokens reading to come from there.
    auto a_config = config_with({{"ACP_TEST_PROVIDER", "codex"}, {"ACP_TEST_HOME", home.string()}});
    auto a = co_await launch(a_config, root);
    a->usage_files = acp::usage::files::Files{home, acp::profile::provider::Provider::codex};
    // Only the first agent gets this 1000 ms wait. The second keeps its default wait, and the test
    // bounds that case at 3s.
    a->usage_limits.wait = 1000ms;
    auto read = co_await a->prompt_recorded(PromptSession::one_off("n1"), "n1", Prompt::from("count"),
                                            Chunks().sink(), now_ms());
    CO_ASSERT(read.result.ok());
    CO_ASSERT(read.result.value().extra.has_value());
    EXPECT_TRUE(read.result.value().extra->contains("totalTokens")) << read.result.value().extra->dump();
    co_await stop(a);

    // No transcript: no usage, and the debug line.
    auto bare_config = config_with(
        {{"ACP_TEST_PROVIDER", "codex"}, {"ACP_TEST_HOME", home.string()}, {"ACP_TEST_TRANSCRIPT", "none"}});
    auto b = co_await launch(bare_config, root);
    b->usage_files = acp::usage::files::Files{home, acp::profile::provider::Provider::codex};
    const auto before = std::chrono::steady_clock::now();
    auto none = co_await b->prompt_recorded(PromptSession::one_off("n2"), "n2", Prompt::from("count"),
                                            Chunks().sink(), now_ms());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    CO_ASSERT(none.result.ok());
    EXPECT_FALSE(none.result.value().extra.has_value());
    EXPECT_NE(captured->text().find("acp: no unambiguous native turn usage in the session window"),
              std::string::npos);
    co_await stop(b);
  }(runtime.executor(), tmp.path(), &logs));
}

TEST(AcpTurnRun, CancelBeforeDispatchSendsNothingAndKeepsTheBriefing) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The 1500 ms prompt delay keeps the busy turn's prompt in flight while the second wait is
    // tested.
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_PROMPT_DELAY_MS", "1500"}});
    TurnLimits limits;
    // A single parallelism permit, so a second conversation must queue behind a running one.
    limits.parallelism = 1;
    auto a = co_await launch(a_config, root, limits);
    auto opened = co_await a->session_for("conv", briefed(root));
    CO_ASSERT(opened.ok());
    auto s = *opened;

    // Waiting for the session's turn lock.
    {
      // Holding the session's turn lock parks the new turn before dispatch. The eventually check
      // confirms the turn took a preparation permit and is waiting.
      auto held = co_await s->turn.lock();
      auto started = a->start_prompt(ex, PromptSession::named("conv"), "t1", Prompt::from("one"), Chunks().sink(),
                                     now_ms());
      CO_ASSERT(started.ok());
      CO_ASSERT(co_await eventually([&] { return a->preparations.available() < agent::kPreparations; }));
      co_await rt::sleep(100ms);
      // A named conversation is cancelled by its name. The turn ends "cancelled" with the
      // session's id, and the briefing is kept because nothing was sent.
      EXPECT_TRUE(a->cancel("conv").ok());
      auto handle = std::move(started).value();
      auto got = co_await handle.wait();
      CO_ASSERT(got.ok());
      CO_ASSERT(got.value().result.ok());
      EXPECT_EQ(got.value().result.value().stop_reason, "cancelled");
      EXPECT_EQ(got.value().result.value().session_id, s->id);
    }
    EXPECT_TRUE((co_await s->briefing()).has_value());
    // The session task gives its preparation permit back once it had the lock.
    EXPECT_TRUE(co_await eventually([&] { return a->preparations.available() == agent::kPreparations; }));

    // Waiting for the one parallelism permit while another conversation runs.
    auto busy = a->start_prompt(ex, PromptSession::one_off("busy"), "b", Prompt::from("busy"), Chunks().sink(),
                                now_ms());
    CO_ASSERT(busy.ok());
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/prompt").size() == 1u; }));
    auto waiting = a->start_prompt(ex, PromptSession::named("conv"), "t2", Prompt::from("two"), Chunks().sink(),
                                   now_ms());
    CO_ASSERT(waiting.ok());
    co_await rt::sleep(200ms);
    EXPECT_TRUE(a->cancel("conv").ok());
    auto waited = co_await std::move(waiting).value().wait();
    CO_ASSERT(waited.ok());
    CO_ASSERT(waited.value().result.ok());
    EXPECT_EQ(waited.value().result.value().stop_reason, "cancelled");
    EXPECT_EQ(waited.value().result.value().session_id, s->id);
    auto other = co_await std::move(busy).value().wait();
    CO_ASSERT(other.ok());
    EXPECT_TRUE(other.value().result.ok());
    // Only the busy turn's prompt went out, and no session/cancel was sent, because the cancelled
    // turn never reached the agent.
    EXPECT_EQ(requests(log, "session/prompt").size(), 1u);
    EXPECT_EQ(requests(log, "session/cancel").size(), 0u);
    EXPECT_TRUE((co_await s->briefing()).has_value());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpTurnRun, CancelBeforeTheSessionIsFound) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The agent holds its session/new answer while this file is absent. Writing "go" below
    // releases it.
    const auto hold = root / "release-new";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_HOLD_NEW", hold.string()}});
    auto a = co_await launch(a_config, root);
    auto started =
        a->start_prompt(ex, PromptSession::one_off("x"), "x", Prompt::from("x"), Chunks().sink(), now_ms());
    CO_ASSERT(started.ok());
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/new").size() == 1u; }));
    // A one-off conversation is addressed as "request:" plus its name.
    EXPECT_TRUE(a->cancel("request:x").ok());
    auto got = co_await std::move(started).value().wait();
    CO_ASSERT(got.ok());
    CO_ASSERT(got.value().result.ok());
    EXPECT_EQ(got.value().result.value().stop_reason, "cancelled");
    // No session existed yet, so the cancelled result carries an empty session id.
    EXPECT_EQ(got.value().result.value().session_id, "");
    std::ofstream(hold) << "go";
    // The opening completes in the background and nothing is prompted.
    co_await rt::sleep(300ms);
    EXPECT_EQ(requests(log, "session/prompt").size(), 0u);
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpTurnRun, CancelAfterDispatchSendsOneSessionCancel) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The 5000 ms delay keeps the prompt unanswered, so the cancels below arrive after dispatch.
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_PROMPT_DELAY_MS", "5000"}});
    auto a = co_await launch(a_config, root);
    auto started =
        a->start_prompt(ex, PromptSession::one_off("c"), "c", Prompt::from("c"), Chunks().sink(), now_ms());
    CO_ASSERT(started.ok());
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/prompt").size() == 1u; }));
    // Both cancels succeed, yet the log holds exactly one session/cancel, for the turn's own
    // session.
    EXPECT_TRUE(a->cancel("request:c").ok());
    EXPECT_TRUE(a->cancel("request:c").ok());
    auto got = co_await std::move(started).value().wait();
    CO_ASSERT(got.ok());
    CO_ASSERT(got.value().result.ok());
    EXPECT_EQ(got.value().result.value().stop_reason, "cancelled");
    EXPECT_FALSE(got.value().result.value().session_id.empty());
    auto cancels = requests(log, "session/cancel");
    CO_ASSERT(cancels.size() == 1u);
    EXPECT_EQ(cancels[0]["sessionId"], got.value().result.value().session_id);
    // The agent acknowledged the cancel, so its connection and generation stay in service.
    EXPECT_FALSE(a->peer->ended());
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

// The failures of the answer wait: each case runs one turn on a fresh agent.
struct DeadlineCase {
  std::map<std::string, std::string> env;
  bool user_cancel;
  const char* error;
  bool stopped;  // the generation is out of service afterwards
};

void run_deadline_case(const DeadlineCase& row) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root,
                      const DeadlineCase* r) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto env = r->env;
    env["ACP_TEST_LOG"] = log.string();
    TurnLimits limits;
    // With a user's cancel the idle limit is raised to 30 so that the idle deadline cannot fire
    // first. Otherwise 1 lets it fire. The grace limit is 1 in both cases.
    limits.idle = r->user_cancel ? 30 : 1;
    limits.grace = 1;
    auto a_config = config_with(env);
    auto a = co_await launch(a_config, root, limits);
    auto started =
        a->start_prompt(ex, PromptSession::one_off("d"), "d", Prompt::from("d"), Chunks().sink(), now_ms());
    CO_ASSERT(started.ok());
    // With a user's cancel, a second turn of the same agent still waits
    // when the first ends (without one, both would reach their deadline).
    std::optional<agent::TurnHandle> bystander;
    // The second turn shares the agent and is still waiting when the first ends. The test checks
    // below that it fails with the same text.
    if (r->user_cancel) {
      auto other =
          a->start_prompt(ex, PromptSession::one_off("e"), "e", Prompt::from("e"), Chunks().sink(), now_ms());
      CO_ASSERT(other.ok());
      bystander = std::move(other).value();
    }
    // Both prompts must be logged as dispatched before cancelling or timing the wait.
    const std::size_t prompts = r->user_cancel ? 2u : 1u;
    CO_ASSERT(co_await eventually([&] { return requests(log, "session/prompt").size() == prompts; }));
    if (r->user_cancel) {
      EXPECT_TRUE(a->cancel("request:d").ok());
    }
    const auto before = std::chrono::steady_clock::now();
    auto got = co_await std::move(started).value().wait();
    // A bound on the whole failure path, so a deadline that never fires still fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
    CO_ASSERT(got.ok());
    // Failed after the generation's stop began: marked interrupted.
    const std::string expected = std::string(r->stopped ? "acp_turn_interrupted: " : "") + r->error + " " +
                                 agent::generation_suffix(a->generation);
    EXPECT_EQ(error_of(got.value()), expected);
    EXPECT_EQ(a->peer->ended(), r->stopped);
    // At most one "session/cancel" per session.
    std::set<std::string> cancelled;
    // insert's second is false for a session already seen, so a repeated session/cancel fails. The
    // set must also be non-empty, since even an idle deadline sends a cancel.
    for (const auto& c : requests(log, "session/cancel")) EXPECT_TRUE(cancelled.insert(c["sessionId"]).second);
    EXPECT_FALSE(cancelled.empty());
    if (r->stopped) {
      EXPECT_TRUE(a->failure().has_value());
    }
    if (bystander) {
      // The agent's other turn ends with the same text.
      auto other = co_await bystander->wait();
      CO_ASSERT(other.ok());
      EXPECT_NE(error_of(other.value()).find(r->error), std::string::npos) << error_of(other.value());
    }
    co_await stop(a);
  }(runtime.executor(), tmp.path(), &row));
}

TEST(AcpTurnRun, IdleDeadlineAcknowledgedKeepsTheAgent) {
  // The agent answers the cancel sent at the idle deadline, so the generation keeps running.
  run_deadline_case({{{"ACP_TEST_PROMPT_DELAY_MS", "8000"}}, false, "session/prompt idle timeout", false});
}

TEST(AcpTurnRun, IdleDeadlineIgnoredStopsTheAgent) {
  // The agent ignores the cancel, so the grace limit runs out and the generation is stopped.
  run_deadline_case({{{"ACP_TEST_PROMPT_DELAY_MS", "8000"}, {"ACP_TEST_IGNORE_CANCEL", "1"}},
                     false,
                     "session/prompt idle timeout; cancellation not acknowledged, ACP agent stopped",
                     true});
}

TEST(AcpTurnRun, UserCancelOfASilentAgentStopsItAndEndsItsOtherTurns) {
  // A prompt the agent never answers, cancelled by the user. Grace runs out, the agent is stopped,
  // and its other turn ends too.
  run_deadline_case({{{"ACP_TEST_SILENT_PROMPT", "1"}},
                     true,
                     "session/prompt cancel grace timeout; cancellation not acknowledged, ACP agent stopped",
                     true});
}

TEST(AcpTurnRun, AgentDyingMidTurnInterruptsAndTheNextGenerationResumes) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto turns_dir = root / "acp-turns";
    const auto log1 = root / "agent1.log";
    const auto log2 = root / "agent2.log";
    // ACP_TEST_EXIT = prompt makes this generation die on its prompt. ACP_TEST_LOAD_SESSION lets
    // the next generation load the conversation's session.
    auto dying = config_with(
        {{"ACP_TEST_LOG", log1.string()}, {"ACP_TEST_EXIT", "prompt"}, {"ACP_TEST_LOAD_SESSION", "1"}});
    auto a = co_await launch(dying, root, TurnLimits(), turns_dir);
    acp::types::OpenOptions plain;
    plain.cwd = root;
    {
      auto opened = co_await a->session_for("conv", plain);
      CO_ASSERT(opened.ok());
    }
    auto first = co_await a->prompt_recorded(PromptSession::named("conv"), "t1", Prompt::from("work"),
                                             Chunks().sink(), now_ms());
    const std::string text = error_of(first);
    EXPECT_TRUE(starts_with(text, "acp_turn_interrupted: ")) << text;
    EXPECT_EQ(occurrences(text, agent::generation_suffix(a->generation)), 1u) << text;
    CO_ASSERT(first.snapshot.has_value());
    EXPECT_EQ(first.snapshot->value("error_reason", ""), text);
    EXPECT_TRUE(a->peer->ended());
    // The interrupted turn leaves a continuation checkpoint in the record. It is kept here to
    // build the resume parent.
    auto checkpoint = a->records->continuation(a->id, "conv");
    CO_ASSERT(checkpoint.ok());
    CO_ASSERT(checkpoint.value().has_value());
    co_await stop(a);

    // The next generation over the same record.
    auto healthy = config_with({{"ACP_TEST_LOG", log2.string()}, {"ACP_TEST_LOAD_SESSION", "1"}});
    // Same turns directory, so the new generation sees the old record.
    auto b = co_await launch(healthy, root, TurnLimits(), turns_dir);
    auto plain_turn = co_await b->prompt_recorded(PromptSession::named("conv"), "t2", Prompt::from("more"),
                                                  Chunks().sink(), now_ms());
    // While a checkpoint is held, a plain turn on "conv" is refused with acp_resume_required.
    EXPECT_NE(error_of(plain_turn).find("acp_resume_required"), std::string::npos) << error_of(plain_turn);
    // The service names the interrupted result by these four members.
    const Json& held_checkpoint = *checkpoint.value();
    Json parent = Json::object();
    // The parent names the interrupted result by copying these four checkpoint members.
    for (const char* member : {"turn_id", "result_id", "generation", "binding"}) parent[member] = held_checkpoint[member];
    auto resumed = co_await b->prompt_recorded(PromptSession::named("conv", parent), "t3",
                                               Prompt::from("resume"), Chunks().sink(), now_ms());
    if (!resumed.result.ok()) {
      ADD_FAILURE() << resumed.result.error();
      co_await stop(b);
      co_return;
    }
    auto order = methods(log2);
    auto load = std::find(order.begin(), order.end(), "session/load");
    auto prompt = std::find(order.begin(), order.end(), "session/prompt");
    // The session must be loaded before the resumed prompt is sent, and the prompt must have been
    // sent at all.
    EXPECT_TRUE(load < prompt && prompt != order.end());
    const std::string sent = prompt_text(log2, 0);
    // The resumed prompt is the continuation text with the checkpoint, then "\n\n---\n\n", then
    // the new prompt text.
    EXPECT_TRUE(starts_with(sent, "This is an explicitly authorized continuation after the previous ACP process "
                                  "stopped."))
        << sent;
    EXPECT_NE(sent.find("Checkpoint: {"), std::string::npos);
    EXPECT_NE(sent.find("\n\n---\n\nresume"), std::string::npos);
    // The finished turn reads back from the record.
    auto held = b->records->continuation(b->id, "conv");
    CO_ASSERT(held.ok());
    // The resumed turn finished, so no continuation remains for "conv".
    EXPECT_FALSE(held.value().has_value());
    co_await stop(b);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpTurnRun, AdmissionRefusalsGiveBackWhatTheyTook) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    auto a_config = config_with({{"ACP_TEST_LOG", log.string()}});
    auto a = co_await launch(a_config, root, TurnLimits(), root / "acp-turns");
    const auto issued = now_ms();
    auto first = co_await a->prompt_recorded(PromptSession::one_off("k"), "k", Prompt::from("small"),
                                             Chunks().sink(), issued);
    CO_ASSERT(first.result.ok());

    // The size check comes first, also for a repeat.
    const std::size_t overhead = Prompt::from("").encoded_size();
    const std::string fits(acp::prompt::kMaxPromptBytes - overhead, 'a');
    EXPECT_TRUE(Prompt::from(fits).check_size().ok());
    // Same one-off name, turn id and issue time as the finished turn, yet the size refusal comes
    // first.
    auto over = a->start_prompt(ex, PromptSession::one_off("k"), "k", fits + "a", Chunks().sink(), issued);
    CO_ASSERT(!over.ok());
    EXPECT_EQ(over.error(), "ACP prompt size limit exceeded");
    auto exact = a->start_prompt(ex, PromptSession::one_off("big"), "big", fits, Chunks().sink(), issued);
    // A prompt exactly at the limit must not fail for size. It may still be refused for other
    // reasons, so only that one message is excluded.
    if (!exact.ok()) {
      EXPECT_NE(exact.error(), "ACP prompt size limit exceeded");
    }

    // Content the agent does not take: nothing recorded.
    auto image = Prompt::from_wire(Json::parse(R"([{"type":"image","mimeType":"image/png","data":"AAAA"}])"));
    CO_ASSERT(std::holds_alternative<Prompt>(image));
    auto refused = a->start_prompt(ex, PromptSession::one_off("img"), "img", std::get<Prompt>(image),
                                   Chunks().sink(), issued);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error(), "acp_images_unsupported: the ACP agent does not accept images");
    // The refused image turn leaves nothing tracked, since it was refused before any admission.
    EXPECT_EQ(a->turns.tracked(), 0u);

    // Every preparation permit taken: refused, and the turn table is empty again.
    std::vector<rt::Permit> taken;
    while (auto p = a->preparations.try_acquire()) taken.push_back(std::move(*p));
    auto full = a->start_prompt(ex, PromptSession::one_off("full"), "full", "x", Chunks().sink(), issued);
    CO_ASSERT(!full.ok());
    EXPECT_EQ(full.error(), "ACP preparation capacity exceeded");
    EXPECT_EQ(a->turns.tracked(), 0u);
    // Probes the record under the key the refused turn would have used, proving nothing was
    // admitted.
    acp::record::admission::Request probe;
    probe.agent = a->id;
    probe.conversation = "request:full";
    probe.turn = "full";
    probe.prompt = "x";
    probe.issued_at_ms = issued;
    probe.generation = a->generation;
    auto none = a->records->existing(probe);
    CO_ASSERT(none.ok());
    EXPECT_FALSE(none.value().has_value());
    // A repeat of the finished turn is still answered from the record.
    auto again = co_await a->prompt_recorded(PromptSession::one_off("k"), "k", Prompt::from("small"),
                                             Chunks().sink(), issued);
    CO_ASSERT(again.result.ok());
    CO_ASSERT(again.snapshot.has_value());
    EXPECT_EQ(again.snapshot->value("replayed", false), true);
    // Returns the permits so that the exact-size turn, if admitted, can finish before the agent
    // stops.
    taken.clear();
    if (exact.ok()) (void)co_await std::move(exact).value().wait();
    co_await stop(a);
  }(runtime.executor(), tmp.path()));
}

TEST(AcpTurnRun, RuntimeStoppingMidTurnLeavesTheTurnUncertain) {
  testkit::TempDir tmp;
  // Kept outside the runtime so that the record can be read after the runtime is gone.
  std::shared_ptr<acp::record::Records> records;
  std::uint64_t generation = 0;
  const auto issued = now_ms();
  {
    rt::Runtime runtime(small_runtime());
    runtime.block_on([](asio::any_io_executor ex, std::filesystem::path root, std::uint64_t at,
                        std::shared_ptr<acp::record::Records>* kept, std::uint64_t* gen) -> asio::awaitable<void> {
      const auto log = root / "agent.log";
      // The 20000 ms delay keeps the prompt running when the coroutine returns and the runtime
      // ends.
      auto a_config = config_with({{"ACP_TEST_LOG", log.string()}, {"ACP_TEST_PROMPT_DELAY_MS", "20000"}});
      auto a = co_await launch(a_config, root, TurnLimits(), root / "acp-turns");
      auto started = a->start_prompt(ex, PromptSession::one_off("u"), "u", Prompt::from("u"), Chunks().sink(), at);
      CO_ASSERT(started.ok());
      CO_ASSERT(co_await eventually([&] { return requests(log, "session/prompt").size() == 1u; }));
      *kept = a->records;
      *gen = a->generation;
      // Returns with the turn still running: the runtime's end stops it.
    }(runtime.executor(), tmp.path(), issued, &records, &generation));
  }
  ASSERT_TRUE(records);
  acp::record::admission::Request probe;
  // The id config_with gives every agent, and the one-off conversation key "request:u".
  probe.agent = "sdk-turns";
  probe.conversation = "request:u";
  probe.turn = "u";
  // The record is looked up by the prompt's checkpoint form, so the probe uses that form rather
  // than the raw text.
  const std::string checkpoint = Prompt::from("u").checkpoint();
  probe.prompt = checkpoint;
  probe.issued_at_ms = issued;
  probe.generation = generation;
  auto held = records->existing(probe);
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_TRUE(held.value().has_value());
  // The turn counts as finished, with an uncertain outcome, because its owner stopped before
  // recording a result.
  EXPECT_EQ(held.value()->value("state", ""), "finished");
  EXPECT_EQ(held.value()->value("error_reason", ""),
            "acp_turn_uncertain: execution owner stopped before recording its outcome");
}

// The retained states a repeated admission can find.
TEST(AcpTurnReplay, EachRetainedStateMapsToItsResult) {
  struct Row {
    const char* snapshot;
    const char* error;  // null: an outcome
    const char* stop;
    const char* session;
    const char* usage;  // compact, or null for none
  };
  // Traced cases: queued and running count as owned, and a non-string or absent state counts as
  // expired. A finished state with error_reason yields that text. A finished state without
  // stop_reason yields "end_turn", and one without session_id yields "". A null usage still gives
  // an extra of "null".
  const Row rows[] = {
      {R"({"state":"queued"})", "acp_turn_in_progress: this admission is already owned", nullptr, nullptr, nullptr},
      {R"({"state":"running"})", "acp_turn_in_progress: this admission is already owned", nullptr, nullptr, nullptr},
      {R"({"state":"acknowledged"})", "acp_result_acknowledged: result is already held by the backend", nullptr,
       nullptr, nullptr},
      {R"({"state":"expired"})", "acp_result_expired: retained payload expired", nullptr, nullptr, nullptr},
      {R"({"state":5})", "acp_result_expired: retained payload expired", nullptr, nullptr, nullptr},
      {R"({})", "acp_result_expired: retained payload expired", nullptr, nullptr, nullptr},
      {R"({"state":"finished","error_reason":"it broke"})", "it broke", nullptr, nullptr, nullptr},
      {R"({"state":"finished","session_id":"s1"})", nullptr, "end_turn", "s1", nullptr},
      {R"({"state":"finished","stop_reason":"max_tokens","usage":null})", nullptr, "max_tokens", "", "null"},
      {R"({"state":"finished","stop_reason":"refusal","session_id":"s2","usage":{"totalTokens":1}})", nullptr,
       "refusal", "s2", R"({"totalTokens":1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.snapshot);
    // Every replayed result has a snapshot marked "replayed", whatever its state.
    auto got = agent::replay_result(Json::parse(row.snapshot));
    ASSERT_TRUE(got.snapshot.has_value());
    EXPECT_EQ(got.snapshot->value("replayed", false), true);
    if (row.error != nullptr) {
      EXPECT_EQ(error_of(got), row.error);
      continue;
    }
    ASSERT_TRUE(got.result.ok());
    EXPECT_EQ(got.result.value().stop_reason, row.stop);
    EXPECT_EQ(got.result.value().session_id, row.session);
    // A replayed usage appears only in `extra`, never in `usage`.
    EXPECT_FALSE(got.result.value().usage.has_value());
    if (row.usage == nullptr) {
      EXPECT_FALSE(got.result.value().extra.has_value());
    } else {
      ASSERT_TRUE(got.result.value().extra.has_value());
      EXPECT_EQ(reda_vovu_zira::json::compact(*got.result.value().extra), row.usage);
    }
  }
}

TEST(AcpTurnReplay, GenerationSuffixAppearsOnce) {
  const std::string suffix = agent::generation_suffix(7);
  // with_generation appends " " plus the suffix only when that suffix is absent from the text,
  // even if text follows it, as in the stderr case.
  EXPECT_EQ(agent::with_generation("boom", 7), "boom " + suffix);
  EXPECT_EQ(agent::with_generation("boom " + suffix, 7), "boom " + suffix);
  const std::string explained = "boom " + suffix + "\nstderr: last line";
  EXPECT_EQ(agent::with_generation(explained, 7), explained);
  // The suffix of generation 70 does not count as 7's, so 7's is still appended after it.
  EXPECT_EQ(agent::with_generation("boom " + agent::generation_suffix(70), 7),
            "boom " + agent::generation_suffix(70) + " " + suffix);
}

}  // namespace

}  // namespace agent_turn_test
