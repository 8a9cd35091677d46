// Generations of the SDK test agent: the launch and its handshake, the
// numbering across failed and good launches, failed launches that leave no
// process behind, the failure report of a killed child, the stop with a
// stubborn grandchild and concurrent callers, and the adoption of dossiers.
#include <sys/wait.h>

#include "acp/agent/agent.hpp"
#include "acp/agent/identity.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/record/records.hpp"
#include "acp/record/registry.hpp"
#include "acp/session/sessions.hpp"
#include "acp/supervision/generation.hpp"
#include "acp/types.hpp"

#include "../acp_test.hpp"

namespace agent_generation_test {

namespace {

using namespace acp_test;
namespace acp = reda_vovu_zira::acp;
namespace agent = reda_vovu_zira::acp::agent;
using AgentPtr = std::shared_ptr<agent::Agent>;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// Every test launches the same node script and only varies the ACP_TEST_* switches passed in
// `env`; the id "sdk" and name "SDK Agent" set here are what the launch test expects back, and
// what each stop passes as the id.
acp::types::AcpAgentConfig sdk_config(std::map<std::string, std::string> env = {}) {
  acp::types::AcpAgentConfig c;
  c.id = "sdk";
  c.name = "SDK Agent";
  c.command = "node";
  c.args = {(agents_dir() / "sdk-agent.mjs").string()};
  c.env = std::move(env);
  return c;
}

// With the default `ephemeral` the records stay in memory, so `turns_dir` under `cwd` is only
// created when a caller passes false, as the dossier adoption test does.
acp::ProcSpec spec_for(const acp::types::AcpAgentConfig& c, const std::filesystem::path& cwd, bool ephemeral = true) {
  acp::ProcSpec s;
  s.ephemeral = ephemeral;
  s.turns_dir = cwd / "acp-turns";
  s.command = c.command;
  s.args = c.args;
  s.env = c.env;
  s.cwd = cwd;
  s.parallelism = 2;
  return s;
}

// Quick stops; an agent meant to answer gets the node's two minutes to start.
agent::LaunchLimits quick() {
  // The short stop waits mean a group that ignores its signals is escalated within about a second,
  // which keeps the stubborn-group test quick.
  agent::LaunchLimits l;
  l.handshake.initialize = 120s;
  l.stop.exit_wait = 300ms;
  l.stop.group_wait = 1s;
  l.stop.poll = 10ms;
  return l;
}

// Every launch here uses an ephemeral spec and the service name "deza-vezi", which the launch test
// finds again in `recovery.service`.
asio::awaitable<Result<AgentPtr>> launch(const acp::types::AcpAgentConfig& c, const std::filesystem::path& cwd,
                                         agent::LaunchLimits limits = quick()) {
  co_return co_await agent::Agent::start(c, spec_for(c, cwd), "deza-vezi", limits);
}

// The tag that generation errors end with; for generation 7 it gives " [ACP generation 7]", as the
// hand-built generation test checks.
std::string suffix(std::uint64_t generation) { return " [ACP generation " + std::to_string(generation) + "]"; }

// Parameters for a raw "session/new" request sent straight through the peer: the directory as text
// and an empty MCP server list.
Json new_session(const std::filesystem::path& cwd) {
  Json params = Json::object();
  params["cwd"] = cwd.string();
  params["mcpServers"] = Json::array();
  return params;
}

// Our children that are zombies (exited and never reaped).
bool no_zombie_children() {
  // WNOWAIT only peeks, so nothing is reaped here; WNOHANG returns 0 with `si_pid` still 0 when
  // children exist but none has exited, and waitid fails outright when there are no children, so
  // both outcomes mean no zombie.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}

// The process no longer runs (gone, or a zombie its new parent has yet to reap).
bool gone(pid_t pid) {
  // The state letter sits two characters past the last ')' in /proc/<pid>/stat; rfind is used
  // because the command name inside the parentheses may itself contain ')'. A record without ')'
  // or too short to hold the letter also counts as gone.
  auto record = file_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = record.rfind(')');
  return close == std::string::npos || close + 2 >= record.size() || record[close + 2] == 'Z' ||
         record[close + 2] == 'X';
}

TEST(AcpAgentGeneration, LaunchReadsTheHandshake) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "agent.log";
    // The switches make the script announce two auth methods (one without a name), prompt
    // capabilities, and support for session close and load, so each handshake field below has a
    // value to check.
    auto config = sdk_config({{"ACP_TEST_LOG", log.string()},
                              {"ACP_TEST_AUTH_METHODS", R"([{"id":"browser","name":"Browser"},{"id":"key"}])"},
                              {"ACP_TEST_PROMPT_CAPS", R"({"image":true,"embeddedContext":true})"},
                              {"ACP_TEST_SESSION_CLOSE", "1"},
                              {"ACP_TEST_LOAD_SESSION", "1"}});
    auto started = co_await launch(config, root);
    CO_ASSERT(started.ok());
    auto a = *started;
    // The global counter still holds this launch's number, so this generation took the latest one.
    EXPECT_EQ(a->generation, acp::supervision::GENERATION.load());
    EXPECT_EQ(a->id, "sdk");
    EXPECT_EQ(a->name, "SDK Agent");
    EXPECT_EQ(a->adapter, "deza-vezi-test-agent 1.2.3");
    EXPECT_EQ(a->adapter_version(), "1.2.3");
    // A method with a name is listed by its name and one without by its id, so {"id":"key"} shows
    // up as "key".
    EXPECT_EQ(a->auth_methods, (std::vector<std::string>{"Browser", "key"}));
    EXPECT_EQ(a->prompt_capabilities, Json::parse(R"({"image":true,"embeddedContext":true})"));
    EXPECT_TRUE(a->supports_load);
    EXPECT_TRUE(a->supports_close);
    EXPECT_FALSE(a->runtime_note);
    EXPECT_EQ(a->instance.size() > 0, true);
    EXPECT_EQ(a->recovery.config, config);
    EXPECT_EQ(a->recovery.service, "deza-vezi");
    EXPECT_EQ(a->recovery.failures.load(), 0u);
    CO_ASSERT(a->process_id.has_value());
    const auto pid = static_cast<pid_t>(*a->process_id);
    // The child leads its own process group, which lets a stop signal the child and everything it
    // spawned at once.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_FALSE(a->failure());
    // The handler answers with the working directory as the default root.
    EXPECT_EQ(a->handler->sessions().default_roots(), (std::vector<std::filesystem::path>{root}));
    EXPECT_EQ(a->info("nope").first, "nope");
    // Capacity limits of the generation.
    EXPECT_EQ(a->preparations.available(), 64u);
    EXPECT_EQ(a->openings.available(), 16u);
    EXPECT_EQ(a->management_calls.available(), 64u);
    // In-memory records are the generation's own; nothing was written.
    EXPECT_FALSE(std::filesystem::exists(root / "acp-turns"));

    // The SDK agent saw the handshake (its parser adds defaults of its own).
    auto lines = json_lines(log);
    CO_ASSERT(!lines.empty());
    EXPECT_EQ(lines[0]["method"], "initialize");
    EXPECT_EQ(lines[0]["params"]["clientInfo"]["name"], "deza-vezi");

    // The login hint names the announced methods.
    auto opened = co_await a->peer->request("session/new", new_session(root));
    EXPECT_TRUE(opened.ok());
    EXPECT_EQ(a->explain_auth("\"Authentication required\" (code -32000)"),
              "\"Authentication required\" (code -32000) — log in with the agent's own CLI first; it accepts: Browser, key");
    // Text other than the authentication-required error passes through unchanged.
    EXPECT_EQ(a->explain_auth("other"), "other");

    // The same config launched again takes the next number and gets its own in-memory records
    // rather than sharing the first one's.
    auto second = co_await launch(config, root);
    CO_ASSERT(second.ok());
    EXPECT_EQ((*second)->generation, a->generation + 1);
    EXPECT_NE((*second)->records, a->records);
    EXPECT_TRUE((co_await agent::Agent::stop(*second, "sdk")).ok());
    EXPECT_TRUE((co_await agent::Agent::stop(a, "sdk")).ok());
    // Once both stops return, the first child is no longer running and no exited child is left
    // unreaped.
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(no_zombie_children());
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentGeneration, InitializeBytesAndABareAnswer) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    const auto log = root / "raw.log";
    acp::types::AcpAgentConfig config;
    config.id = "raw";
    config.name = "Raw";
    config.command = "node";
    config.args = {(agents_dir() / "raw-agent.mjs").string()};
    // The raw script answers request 1 with a result that holds only `protocolVersion`, then
    // drains its input, so the handshake parser sees a bare answer.
    config.env = {{"RAW_AGENT_SCRIPT", R"([{"answer":1,"result":{"protocolVersion":1}},{"drain":true}])"},
                  {"RAW_AGENT_LOG", log.string()}};
    auto started = co_await launch(config, root);
    CO_ASSERT(started.ok());
    auto a = *started;
    // Exactly the initialize params the node writes.
    auto lines = json_lines(log);
    CO_ASSERT(!lines.empty());
    EXPECT_EQ(lines[0]["method"], "initialize");
    // Compact serialisation compares the exact bytes, member order included, of what the client
    // writes in its initialize request.
    EXPECT_EQ(reda_vovu_zira::json::compact(lines[0]["params"]),
              R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"clientInfo":{"name":"deza-vezi","version":"0.30.1"}})");
    // No agentInfo, no methods, no capabilities.
    EXPECT_FALSE(a->adapter);
    EXPECT_FALSE(a->adapter_version());
    EXPECT_TRUE(a->auth_methods.empty());
    EXPECT_FALSE(a->supports_load);
    EXPECT_FALSE(a->supports_close);
    // With no capabilities announced, the prompt capabilities default to an empty object rather
    // than null.
    EXPECT_EQ(a->prompt_capabilities, Json::object());
    auto stopped = co_await agent::Agent::stop(a, "raw");
    EXPECT_TRUE(stopped.ok());
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentGeneration, FailedLaunchesLeaveNothing) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    auto missing = sdk_config();
    missing.command = "no-such-agent-program";
    auto none = co_await launch(missing, root);
    CO_ASSERT(!none.ok());
    // Read after the spawn failure, the counter equals the number that failed attempt consumed, so
    // a launch that never started a process still takes a generation.
    const auto n = acp::supervision::GENERATION.load();
    EXPECT_EQ(none.error(), "spawn 'no-such-agent-program': No such file or directory" + suffix(n));

    struct Case {
      std::map<std::string, std::string> env;
      std::string text;
    };
    const auto pidfile = root / "grandchild.pid";
    const std::vector<Case> cases = {
        {{{"ACP_TEST_PROTOCOL_VERSION", "2"}, {"ACP_TEST_STDERR", R"(["Error: too new"])"}},
         "initialize: unsupported ACP protocol version 2; requested 1 — the agent said: Error: too new"},
        {{{"ACP_TEST_INIT_EXIT", "1"}, {"ACP_TEST_EXIT_CODE", "4"}},
         "initialize: ACP agent process exited: exit status: 4"},
        {{{"ACP_TEST_SILENT_INIT", "1"}, {"ACP_TEST_GRANDCHILD", pidfile.string()}, {"ACP_TEST_IGNORE_TERM", "1"}},
         "initialize timed out"},
    };
    // Each case consumes the next number: the missing command had n, so case i has n + 1 + i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto limits = quick();
      // Only the silent agent is meant to run out of time; the others answer
      // (or exit) however long a loaded machine takes to start them.
      const bool silent = cases[i].text == "initialize timed out";
      // Four seconds bounds the silent case; the others get the full handshake allowance from
      // `quick`.
      limits.handshake.initialize = silent ? 4s : 120s;
      auto failed = co_await launch(sdk_config(cases[i].env), root, limits);
      CO_ASSERT(!failed.ok());
      // Numbered after the missing command, one per attempt; the suffix once.
      EXPECT_EQ(failed.error(), cases[i].text + suffix(n + 1 + i));
    }
    // On a loaded machine the silent agent may run out of time before it has
    // started its grandchild; when it did start one, that one is gone too.
    const auto recorded = std::filesystem::exists(pidfile) ? file_text(pidfile) : std::string();
    // An empty text means the grandchild was never started, so there is no process to check.
    if (!recorded.empty()) {
      EXPECT_TRUE(gone(std::stoi(recorded)));
    }
    EXPECT_TRUE(no_zombie_children());
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentGeneration, KilledChildReportsItsSignal) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    // The 30 s prompt delay keeps the prompt request outstanding, so the kill below lands while a
    // request is still waiting for its answer.
    const auto config = sdk_config({{"ACP_TEST_PROMPT_DELAY_MS", "30000"}});
    auto started = co_await launch(config, root);
    CO_ASSERT(started.ok());
    auto a = *started;
    auto opened = co_await a->peer->request("session/new", new_session(root));
    CO_ASSERT(opened.ok());
    Json prompt = Json::object();
    prompt["sessionId"] = (*opened)["sessionId"];
    prompt["prompt"] = Json::parse(R"([{"type":"text","text":"hi"}])");
    // begin_request sends without waiting, which leaves the request pending while the child is
    // killed.
    auto pending = a->peer->begin_request("session/prompt", std::move(prompt));
    CO_ASSERT(pending.ok());
    {
      // While a stop holds the child mutex and the peer lives: nothing to report.
      auto held = a->child_mu.try_lock();
      EXPECT_FALSE(a->failure());
    }
    ::kill(static_cast<pid_t>(*a->process_id), SIGKILL);
    // The pending request fails with the plain exit reason; only `failure()` adds the generation
    // tag.
    auto answer = co_await pending->receive();
    CO_ASSERT(!answer.ok());
    EXPECT_EQ(answer.error(), "ACP agent process exited: signal: 9 (SIGKILL)");
    const auto expected = "ACP agent process exited: signal: 9 (SIGKILL)" + suffix(a->generation);
    EXPECT_EQ(a->failure(), expected);
    // Asking twice returns the same text, and passing that text through `generation_error` does
    // not tag it a second time.
    EXPECT_EQ(a->failure(), expected);
    EXPECT_EQ(a->generation_error(*a->failure()), expected);
    auto stopped = co_await agent::Agent::stop(a, "sdk");
    EXPECT_TRUE(stopped.ok());
    EXPECT_TRUE(no_zombie_children());
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentGeneration, StopRetiresAStubbornGroupOnce) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    LogCapture logs("warn");
    const auto pidfile = root / "grandchild.pid";
    // The script ignores end of input and SIGTERM and starts a grandchild, so a polite stop cannot
    // end the group and the kill path must run.
    const auto config = sdk_config(
        {{"ACP_TEST_IGNORE_EOF", "1"}, {"ACP_TEST_IGNORE_TERM", "1"}, {"ACP_TEST_GRANDCHILD", pidfile.string()}});
    auto started = co_await launch(config, root);
    CO_ASSERT(started.ok());
    auto a = *started;
    const auto grandchild = std::stoi(file_text(pidfile));
    const auto leader = static_cast<pid_t>(*a->process_id);
    // The grandchild shares the leader's process group, so a signal to the group reaches it too.
    EXPECT_EQ(::getpgid(grandchild), leader);

    // Two stops at once share one task and one result.
    auto ex = co_await asio::this_coro::executor;
    // The spawned stop's result lands in this shared slot, which outlives the spawned coroutine's
    // frame.
    auto first = std::make_shared<std::optional<Status>>();
    rt::spawn(ex, [a, first]() -> asio::awaitable<void> { first->emplace(co_await agent::Agent::stop(a, "sdk")); });
    auto second = co_await agent::Agent::stop(a, "sdk");
    EXPECT_TRUE(second.ok()) << second.error();
    // Wait until the spawned stop has finished before reading its result.
    CO_ASSERT(co_await eventually([&] { return first->has_value(); }));
    EXPECT_TRUE(first->value().ok());
    const auto text = logs.text();
    EXPECT_NE(text.find("acp: agent 'sdk' group retirement not confirmed — killing it"), std::string::npos) << text;
    // The first and last occurrences coinciding means the kill was logged exactly once for two
    // concurrent callers.
    EXPECT_EQ(text.find("killing it"), text.rfind("killing it"));
    EXPECT_TRUE(gone(leader));
    EXPECT_TRUE(gone(grandchild));
    EXPECT_EQ(a->peer->failure(), "the ACP agent process ended");
    // After the stop, the peer's failure text is that the process ended, and the generation's
    // report adds its tag.
    EXPECT_EQ(a->failure(), "the ACP agent process ended" + suffix(a->generation));
    // A later stop answers the same at once.
    EXPECT_TRUE((co_await agent::Agent::stop(a, "sdk")).ok());
    EXPECT_TRUE(no_zombie_children());
  }(runtime.executor(), tmp.path()));
}

TEST(AcpAgentGeneration, ReportsOnAHandBuiltGeneration) {
  auto [watch, rx] = reda_vovu_zira::rt::watch<agent::StopCell>(std::nullopt);
  // A generation built directly, with no config and no child process, to test the text helpers on
  // their own.
  agent::Agent a(std::nullopt, watch);
  a.generation = 7;
  EXPECT_EQ(a.generation_error("boom"), "boom [ACP generation 7]");
  // Text that already ends with this generation's tag is left as is; a tag from another generation
  // is kept and this one's is appended.
  EXPECT_EQ(a.generation_error(a.generation_error("boom")), "boom [ACP generation 7]");
  EXPECT_EQ(a.generation_error("boom [ACP generation 6]"), "boom [ACP generation 6] [ACP generation 7]");
  // With no announced auth methods there is nothing to name, so the authentication-required text
  // comes back unchanged.
  EXPECT_EQ(a.explain_auth("\"Authentication required\" (code -32000)"), "\"Authentication required\" (code -32000)");
  struct Case {
    std::optional<std::string> adapter;
    std::optional<std::string_view> version;
  };
  // The version is whatever follows the last blank: "a b 2.0" gives "2.0", "solo" has no blank and
  // so no version, and a trailing blank yields an empty version.
  for (const auto& c : std::vector<Case>{{"pkg 1.2.3", "1.2.3"}, {"a b 2.0", "2.0"}, {"solo", std::nullopt},
                                         {"trailing ", ""}, {std::nullopt, std::nullopt}}) {
    a.adapter = c.adapter;
    EXPECT_EQ(a.adapter_version(), c.version) << c.adapter.value_or("(none)");
  }
  EXPECT_TRUE(a.check_profile_settings("/").ok());
  {
    // A stop task that ends without writing leaves the guard's text.
    agent::CleanupGuard guard(watch);
  }
  // Dropping the guard without a result writes its own failure text into the watch, so a waiter on
  // the stop still receives an answer.
  EXPECT_EQ(rx.borrow(), agent::StopCell(agent::StopResult("ACP cleanup task stopped before completion")));
}

TEST(AcpAgentGeneration, AdoptsDossiersOfTheWideBinding) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, std::filesystem::path root) -> asio::awaitable<void> {
    LogCapture logs("info");
    auto config = sdk_config({{"ACP_TEST_UPDATES", "1"}});
    // Not ephemeral, so the records live under `turns_dir` and can be seeded before the launch.
    auto spec = spec_for(config, root, false);
    const std::optional<std::string> adapter = "deza-vezi-test-agent 1.2.3";
    const auto wide = agent::identity::wide_binding_of(spec, adapter);
    const auto binding = agent::identity::binding_of(spec, adapter);
    // The test only means something if the two bindings differ for this spec and adapter.
    CO_ASSERT(wide != binding);
    auto records = acp::record::shared(spec.turns_dir);
    CO_ASSERT(records.ok());
    Json dossier = Json::object();
    dossier["session_id"] = "s-1";
    // The dossier is saved under the wide binding, the form the generation is expected to adopt
    // from.
    CO_ASSERT((*records)->save_context("sdk", "conv-1", wide, std::move(dossier)).ok());

    auto started = co_await agent::Agent::start(config, spec, "deza-vezi", quick());
    CO_ASSERT(started.ok());
    // The generation uses the same records object that `shared` returned for this directory.
    EXPECT_EQ((*started)->records, *records);
    auto moved = (*records)->context("sdk", "conv-1", binding, false);
    CO_ASSERT(moved.ok() && moved->has_value());
    // The adopted dossier is found under the regular binding and now carries the adapter version
    // taken from the handshake.
    EXPECT_EQ((**moved)["adapter_version"], "1.2.3");
    EXPECT_NE(logs.text().find("acp: 'SDK Agent' adopted 1 dossiers under its identity"), std::string::npos)
        << logs.text();
    EXPECT_TRUE((co_await agent::Agent::stop(*started, "sdk")).ok());
  }(runtime.executor(), tmp.path()));
}

}  // namespace

}  // namespace agent_generation_test
