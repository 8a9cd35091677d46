// The provider tool stand-ins run as their ACP adapters (`claude-agent-acp`,
// `codex-acp`, `kimi acp`) under a profile's home, spoken to over ACP: what
// they write is what the node reads back. Each turn's transcript gives the
// turn's usage through the transcript reader found by `Files::for_command`,
// and the claude adapter's usage updates become stored quota windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "../acp_test.hpp"
#include "acp/profile/claude/status.hpp"
#include "acp/profile/provider.hpp"
#include "acp/profile/quota/reports.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/record/clock.hpp"
#include "acp/types.hpp"
#include "acp/usage/files.hpp"

namespace adapter_standin_test {

namespace {

using namespace acp_test;
namespace fs = std::filesystem;
namespace provider = reda_vovu_zira::acp::profile::provider;
namespace quota = reda_vovu_zira::acp::profile::quota;
namespace reports = reda_vovu_zira::acp::profile::quota::reports;
namespace files = reda_vovu_zira::acp::usage::files;
using provider::Provider;

// A turn's window start for the transcript readers, which take an event in
// the very millisecond of the start for undecidable: a millisecond after
// every earlier event (the session's first lines, the previous turn), and
// the clock let past it before the prompt goes out, so the turn's own
// events come after it too.
std::uint64_t turn_start() {
  using reda_vovu_zira::acp::record::now_ms;
  const auto after = now_ms();
  while (now_ms() <= after) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto start = now_ms();
  while (now_ms() <= start) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return start;
}

struct Case {
  Provider provider;
  std::string program;  // the name the stand-in runs under
  std::vector<std::string> args;
};

// How a case is named in test listings.
[[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

fs::path standin_program() {
  return testkit::build_dir() / "testing" / "programs" / "provider-standin" / "provider-standin";
}

// One adapter under a profile home, its command prepared as the node does.
struct Adapter {
  Adapter(const Case& c, const fs::path& root) : home(root / "home"), cwd(root / "work"), bin(root / "bin") {
    fs::create_directories(home);
    fs::create_directories(cwd);
    fs::create_directories(bin);
    fs::create_symlink(standin_program(), bin / c.program);
    agent.id = "a";
    agent.command = (bin / c.program).string();
    agent.args = c.args;
    command = proc::Command(agent.command, agent.args);
    command.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
    auto configured = provider::configure_command(c.provider, command, home, std::nullopt);
    if (!configured.ok()) ADD_FAILURE() << configured.error();
    command.cwd = cwd;
    command.in = proc::Stdio::pipe();
    command.out = proc::Stdio::pipe();
    command.err = proc::Stdio::pipe();
    command.kill_on_drop = proc::KillOnDrop::child;
  }
  fs::path home, cwd, bin;
  reda_vovu_zira::acp::types::AcpAgentConfig agent;
  proc::Command command;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Provider::claude, "claude-agent-acp", {}},
      {Provider::codex, "codex-acp", {}},
      {Provider::kimi, "kimi", {"acp", "--yolo"}},
  };
  return all;
}

class ProviderAdapterTurns : public ::testing::TestWithParam<Case> {};

TEST_P(ProviderAdapterTurns, ReadBackFromTheToolsTranscripts) {
  const Case& c = GetParam();
  testkit::TempDir dir;
  Adapter adapter(c, dir.path());
  ASSERT_TRUE(provider::compatible(c.provider, adapter.agent));
  auto found = files::Files::for_command(adapter.agent, adapter.command);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->provider, c.provider);
  EXPECT_EQ(found->data_directory, adapter.home);
  testkit::write_file(adapter.home / "standin.json",
                      R"({"acp":{"ACP_TEST_TOKENS":"{\"input\":1000,\"output\":250,\"cacheRead\":300,\"cacheWrite\":7}"}})");

  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, Adapter& a, files::Files f, Provider p) -> asio::awaitable<void> {
    auto spawned = proc::spawn(ex, a.command);
    CO_ASSERT(spawned.ok());
    auto child = std::move(spawned).value();
    auto recorder = std::make_shared<Recorder>();
    auto peer = connect(child, recorder);
    auto init = co_await peer->request("initialize", proto::initialize_params("deza-vezi", "0.30.1"));
    CO_ASSERT(init.ok());
    Json new_params = {{"cwd", a.cwd.string()}, {"mcpServers", Json::array()}};
    auto session = co_await peer->request("session/new", std::move(new_params));
    CO_ASSERT(session.ok());
    const std::string id = (*session)["sessionId"];
    EXPECT_TRUE(files::valid_session(id)) << id;

    const auto store = reports::TurnReports::of(a.home, reda_vovu_zira::acp::profile::claude::turn_window);
    for (int turn = 1; turn <= 2; ++turn) {
      const std::size_t before = recorder->params().size();
      const auto start = turn_start();
      Json prompt = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "hello"}}})}};
      auto answer = co_await peer->request("session/prompt", std::move(prompt));
      const auto end = reda_vovu_zira::acp::record::now_ms();
      CO_ASSERT(answer.ok());
      // The adapter reports no usage of its own: the transcript holds it.
      EXPECT_FALSE(answer->contains("usage"));
      auto usage = f.read(id, a.cwd, start, end);
      CO_ASSERT(usage.has_value());
      EXPECT_EQ(*usage, Json::parse(R"({"inputTokens":1000,"outputTokens":250,"totalTokens":1557,)"
                                    R"("cachedReadTokens":300,"cachedWriteTokens":7})"));
      // A window that holds no turn gives nothing.
      EXPECT_FALSE(f.read(id, a.cwd, end, end + 1).has_value());

      std::size_t usage_updates = 0;
      const auto params = recorder->params();
      for (std::size_t i = before; i < params.size(); ++i) {
        const auto& update = params[i]["update"];
        if (update.value("sessionUpdate", "") != "usage_update") continue;
        ++usage_updates;
        store.observe(update, reda_vovu_zira::acp::record::now_ms());
      }
      EXPECT_EQ(usage_updates, p == Provider::claude ? 1u : 0u);
    }
    if (p == Provider::claude) {
      auto stored = reports::stored(a.home, reda_vovu_zira::acp::record::now_ms());
      CO_ASSERT(stored.has_value());
      CO_ASSERT(stored->limits.size() == 1);
      EXPECT_EQ(stored->limits[0].id, "five_hour");
      EXPECT_EQ(stored->limits[0].used_percent, 25.0);
      EXPECT_EQ(stored->limits[0].state, quota::WindowState::ok);
    }
    peer->close();
    auto status = co_await child.wait_for(10s);
    CO_ASSERT(status.ok() && status->has_value());
    EXPECT_TRUE((*status)->success()) << (*status)->to_string();
  }(runtime.executor(), adapter, *found, c.provider));

  // The run was logged with the profile's home variable, and its end.
  auto lines = json_lines(adapter.home / "standin.log");
  ASSERT_EQ(lines.size(), 2u);
  const auto& start = lines[0];
  const std::string home_var = c.provider == Provider::claude ? "CLAUDE_CONFIG_DIR"
                               : c.provider == Provider::codex ? "CODEX_HOME"
                                                               : "KIMI_CODE_HOME";
  bool seen = false;
  for (const auto& e : start["env"]) seen = seen || e == home_var + "=" + adapter.home.string();
  EXPECT_TRUE(seen);
  EXPECT_EQ(lines[1]["pid"], start["pid"]);
  EXPECT_TRUE(lines[1].contains("stop_ms"));
}

INSTANTIATE_TEST_SUITE_P(Tools, ProviderAdapterTurns, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& tool) {
                           return std::string(provider::text(tool.param.provider));
                         });

// The claude adapter sends the rate-limit window its scenario gives,
// and a transcript whose last line feed comes late is read on a later attempt.
TEST(ProviderAdapterStandin, ClaudeRateLimitScenarioAndLateTranscript) {
  testkit::TempDir dir;
  Adapter adapter(cases()[0], dir.path());
  testkit::write_file(adapter.home / "standin.json", R"({"acp":{"ACP_TEST_TRANSCRIPT_LAG_MS":"1500",)"
                                               R"("ACP_TEST_RATE_LIMIT":"{\"rateLimitType\":\"seven_day_opus\",)"
                                               R"(\"status\":\"rejected\",\"utilization\":1.2,\"resetsAt\":4102444800}"}})");
  auto found = files::Files::for_command(adapter.agent, adapter.command);
  ASSERT_TRUE(found.has_value());
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, Adapter& a, files::Files f) -> asio::awaitable<void> {
    auto spawned = proc::spawn(ex, a.command);
    CO_ASSERT(spawned.ok());
    auto child = std::move(spawned).value();
    auto recorder = std::make_shared<Recorder>();
    auto peer = connect(child, recorder);
    CO_ASSERT((co_await peer->request("initialize", proto::initialize_params("deza-vezi", "0.30.1"))).ok());
    // (Braced JSON is built in a statement of its own, before the
    // co_await that sends it.)
    Json new_params = {{"cwd", a.cwd.string()}, {"mcpServers", Json::array()}};
    auto session = co_await peer->request("session/new", std::move(new_params));
    CO_ASSERT(session.ok());
    const std::string id = (*session)["sessionId"];
    const auto start = turn_start();
    Json prompt = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "x"}}})}};
    auto answer = co_await peer->request("session/prompt", std::move(prompt));
    const auto end = reda_vovu_zira::acp::record::now_ms();
    CO_ASSERT(answer.ok());
    // The last line has no line feed yet: not read now, read by the fallback's later attempts.
    EXPECT_FALSE(f.read(id, a.cwd, start, end).has_value());
    files::FallbackLimits limits;
    // The lag is long enough that a loaded machine still reads before the
    // line feed; the retries then wait it out.
    limits.attempts = 400;
    limits.wait = 5s;
    auto usage = co_await files::fallback(f, id, a.cwd, start, end, limits);
    CO_ASSERT(usage.has_value());
    EXPECT_EQ((*usage)["totalTokens"], 203);

    std::optional<quota::Window> window;
    for (const auto& p : recorder->params())
      if (p["update"].value("sessionUpdate", "") == "usage_update")
        window = reda_vovu_zira::acp::profile::claude::turn_window(p["update"]);
    CO_ASSERT(window.has_value());
    EXPECT_EQ(window->id, "seven_day_opus");
    EXPECT_EQ(window->used_percent, 100.0);
    EXPECT_EQ(window->resets_at_ms, 4102444800000ull);
    EXPECT_EQ(window->state, quota::WindowState::blocked);
    peer->close();
    auto status = co_await child.wait_for(10s);
    CO_ASSERT(status.ok() && status->has_value());
  }(runtime.executor(), adapter, *found));
}

}  // namespace

}  // namespace adapter_standin_test
