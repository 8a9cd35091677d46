// The registry's reconciliation against real servers: keep, restart, start and
// stop with the exact log lines, curation, failed starts retried, duplicate ids,
// the stop time-out warning, shutdown, the environment a server receives, and
// starts abandoned when the node stops.
#include "mcp/registry.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mcp/execution.hpp"
#include "mcp_testing.hpp"
#include "proc/env.hpp"

namespace mcp_registry_test {

using namespace mcp_testing;
using reda_vovu_zira::json::Json;

namespace {

asio::awaitable<std::map<std::string, std::shared_ptr<mcp::generation::Generation>>> running() {
  std::map<std::string, std::shared_ptr<mcp::generation::Generation>> out;
  auto lock = co_await mcp::clients().mu.lock();
  for (auto& [id, r] : mcp::clients().map) out[id] = r.generation;
  co_return out;
}

asio::awaitable<std::map<std::string, mcp::Curation>> curation() {
  auto lock = co_await mcp::curation_cell().mu.lock();
  co_return std::map<std::string, mcp::Curation>(mcp::curation_cell().map.begin(), mcp::curation_cell().map.end());
}

asio::awaitable<std::string> running_name(std::string id) {
  auto lock = co_await mcp::clients().mu.lock();
  auto it = mcp::clients().map.find(id);
  co_return it == mcp::clients().map.end() ? std::string() : it->second.name;
}

}  // namespace

TEST(McpRegistry, SyncKeepsRestartsStartsAndStops) {
  rt::Runtime runtime(small_runtime());
  // Nothing here is about time: a listing or a stop of a real server on a
  // busy machine may take seconds, and no bound of the registry's should
  // fall inside one of them.
  auto limits = short_limits();
  limits.listing = 30s;
  limits.stop_wait = 30s;
  mcp::set_limits(limits);
  LogCapture logs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto a = node_entry("a", {everything()});
    auto b = node_entry("b", {fake_server()});
    auto off = node_entry("off", {fake_server()});
    off.enabled = false;
    {
      std::vector<mcp::McpServerConfig> entries_{a, b, off};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto first = co_await running();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(first.contains("a") && first.contains("b"));
    EXPECT_TRUE(logs.has("mcp: started server 'Server a'"));
    EXPECT_TRUE(logs.has("mcp: started server 'Server b'"));
    auto cur = co_await curation();
    EXPECT_EQ(cur.size(), 2u);
    EXPECT_FALSE(cur.contains("off"));

    // Name, tools and tags do not restart; args do.
    a.name = "Renamed";
    a.tools = std::vector<std::string>{"echo"};
    a.tags = std::vector<std::string>{"x"};
    b.args.push_back("paged");
    {
      std::vector<mcp::McpServerConfig> entries_{a, b, off};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto second = co_await running();
    EXPECT_EQ(second["a"], first["a"]);
    EXPECT_NE(second["b"], first["b"]);
    EXPECT_TRUE(first["b"]->stopped());  // the restart's stop was confirmed
    EXPECT_EQ(co_await running_name("a"), "Server a");
    cur = co_await curation();
    EXPECT_EQ(cur["a"], (mcp::Curation{{"x"}, std::vector<std::string>{"echo"}}));
    EXPECT_EQ(cur["b"], (mcp::Curation{{}, std::nullopt}));

    // Disabling one and removing the other stops both.
    a.enabled = false;
    {
      std::vector<mcp::McpServerConfig> entries_{a};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    EXPECT_TRUE((co_await running()).empty());
    EXPECT_TRUE((co_await curation()).empty());
    EXPECT_TRUE(second["a"]->stopped() && second["b"]->stopped());
    EXPECT_FALSE(logs.has("timed out")) << logs.text();
  }());
}

TEST(McpRegistry, FailedStartsRetryAndTheLaterDuplicateWins) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  LogCapture logs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto broken = node_entry("broken", {});
    broken.command = "no-such-program-for-deza-vezi";
    auto dup_first = broken;
    dup_first.id = "dup";
    dup_first.name = "First";
    auto dup_later = node_entry("dup", {fake_server()});
    dup_later.name = "Later";
    auto refused = node_entry("key", {fake_server()});
    refused.env["TOKEN"] = "keyring://other.key";
    std::vector<mcp::McpServerConfig> entries{broken, dup_first, dup_later, refused};
    EXPECT_TRUE((co_await mcp::sync_servers(entries, "deza-vezi-test")).ok());
    EXPECT_TRUE((co_await mcp::sync_servers(entries, "deza-vezi-test")).ok());
    auto now = co_await running();
    EXPECT_EQ(now.size(), 1u);
    EXPECT_TRUE(now.contains("dup"));
    EXPECT_EQ(co_await running_name("dup"), "Later");
    EXPECT_EQ(logs.count("mcp: server 'Server broken' failed to start: spawn 'no-such-program-for-deza-vezi': "
                         "No such file or directory"),
              2u);
    EXPECT_EQ(logs.count("mcp: server 'Server key' failed to start: refusing to read non-tool keychain key: other.key"), 2u);
    EXPECT_FALSE(logs.has("'First'"));
    EXPECT_EQ(logs.count("mcp: started server 'Later'"), 1u);

    // A server an operation removed is started again by the next pass.
    co_await mcp::execution::stop_instance("dup", now["dup"]);
    EXPECT_TRUE((co_await running()).empty());
    EXPECT_TRUE((co_await mcp::sync_servers(entries, "deza-vezi-test")).ok());
    EXPECT_EQ(logs.count("mcp: started server 'Later'"), 2u);
    co_await mcp::shutdown_all();
  }());
}

TEST(McpRegistry, SlowStopWarnsOnRemoveAndShutdownIsSilent) {
  rt::Runtime runtime(small_runtime());
  auto limits = short_limits();
  limits.stop_wait = 20ms;  // shorter than the close's wait before its kill
  mcp::set_limits(limits);
  LogCapture logs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto s = node_entry("slow", {fake_server(), "ignore-eof"});
    {
      std::vector<mcp::McpServerConfig> entries_{s};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto gen = (co_await running())["slow"];
    EXPECT_TRUE(gen);
    if (!gen) co_return;
    {
      std::vector<mcp::McpServerConfig> entries_{};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    EXPECT_TRUE(logs.has("mcp: cancel 'slow' on remove timed out: deadline has elapsed"));
    // The stop goes on in the background and is confirmed after the kill.
    EXPECT_TRUE(co_await eventually([&] { return gen->stopped(); }));

    logs.clear();
    {
      std::vector<mcp::McpServerConfig> entries_{s, node_entry("other", {fake_server(), "ignore-eof"})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto both = co_await running();
    EXPECT_EQ(both.size(), 2u);
    co_await mcp::shutdown_all();
    EXPECT_TRUE((co_await running()).empty());
    EXPECT_FALSE(logs.has("timed out"));
    EXPECT_EQ((co_await curation()).size(), 2u);  // shutdown keeps the curation
    for (auto& [id, g] : both) {
      EXPECT_TRUE(co_await eventually([&] { return g->stopped(); })) << id;
    }
  }());
}

TEST(McpRegistry, ServersNeverSeeTheApiTokenUnlessConfigured) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  reda_vovu_zira::proc::env::set("DEZA_VEZI_TOKEN", "node-token");
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto plain = node_entry("plain", {everything()});
    auto own = node_entry("own", {everything()});
    own.env = {{"DEZA_VEZI_TOKEN", "users-own"}, {"EXTRA", "keyring:/not-a-reference"}, {"EMPTY", ""}};
    {
      std::vector<mcp::McpServerConfig> entries_{plain, own};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    const std::vector<std::string> ids{"plain", "own"};
    for (const std::string& id : ids) {
      auto target = co_await mcp::execution::ordinary_peer(id);
      EXPECT_TRUE(target.ok()) << id;
      if (!target.ok()) continue;
      Json get_env{{"name", "get-env"}, {"arguments", Json::object()}};
      auto env = co_await target->peer.request("tools/call", get_env);
      EXPECT_TRUE(env.ok()) << env.error();
      if (!env.ok()) continue;
      Json vars = Json::parse((*env)["content"][0]["text"].get<std::string>());
      if (id == "plain") {
        EXPECT_FALSE(vars.contains("DEZA_VEZI_TOKEN"));
      } else {
        EXPECT_EQ(vars["DEZA_VEZI_TOKEN"], "users-own");
        EXPECT_EQ(vars["EXTRA"], "keyring:/not-a-reference");
        EXPECT_EQ(vars["EMPTY"], "");
      }
    }
    co_await mcp::shutdown_all();
  }());
  reda_vovu_zira::proc::env::revert("DEZA_VEZI_TOKEN");
}

namespace {

// Live (not zombie) processes whose command line holds `mark`.
std::vector<pid_t> live_with(const std::string& mark) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, stat;
    try {
      cmdline = testkit::read_file(e.path() / "cmdline");
      stat = testkit::read_file(e.path() / "stat");
    } catch (...) {
      continue;
    }
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    if (cmdline.find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Starts are allowed again when a test ends, however it ends.
struct ResumeStarts {
  ~ResumeStarts() { mcp::resume_starts(); }
};

}  // namespace

// A stop of the node abandons a pass that waits on servers that never answer
// `initialize`: the server being started is stopped at once (no 30 s wait),
// the others are never spawned, and the servers already running stay for the
// shutdown to stop in order.
TEST(McpRegistry, AbandonedStartsStopTheirServerAndLeaveTheRestUnstarted) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());  // initialize keeps its 30 s
  LogCapture logs;
  ResumeStarts resume;
  const std::string mark = "mark:abandon-" + std::to_string(::getpid());
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto keep = node_entry("keep", {fake_server()});
    {
      std::vector<mcp::McpServerConfig> entries_{keep};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto kept = (co_await running())["keep"];
    EXPECT_TRUE(kept);
    if (!kept) co_return;

    // Abandoned by another thread as soon as the first mute server runs.
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (live_with(mark).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);  // the initialize request is on its way
      mcp::abandon_starts();
    });
    std::vector<mcp::McpServerConfig> entries{keep, node_entry("m1", {fake_server(), "never-init", "ignore-eof", mark}),
                                              node_entry("m2", {fake_server(), "never-init", mark}),
                                              node_entry("m3", {fake_server(), "never-init", mark})};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE((co_await mcp::sync_servers(entries, "deza-vezi-test")).ok());
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();

    EXPECT_TRUE(mcp::starts_abandoned());
    EXPECT_LT(took, 15s) << "the pass waited out an initialize";
    EXPECT_TRUE(live_with(mark).empty()) << "the abandoned server outlived its start";
    EXPECT_EQ(logs.count("abandoned — the node is stopping"), 1u) << logs.text();
    EXPECT_FALSE(logs.has("failed to start")) << logs.text();
    auto now = co_await running();
    EXPECT_EQ(now.size(), 1u);
    EXPECT_EQ(now["keep"], kept);
    EXPECT_FALSE(kept->stopped()) << "a running server is left for the shutdown";

    // Later starts fail before anything is spawned.
    auto refused = co_await mcp::start(entries[1], "deza-vezi-test");
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error(), "init MCP server 'Server m1': abandoned: the node is stopping");
    }
    EXPECT_TRUE(live_with(mark).empty());

    mcp::resume_starts();
    EXPECT_FALSE(mcp::starts_abandoned());
    {
      std::vector<mcp::McpServerConfig> entries_{keep, node_entry("again", {fake_server()})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    EXPECT_EQ((co_await running()).size(), 2u);
    co_await mcp::shutdown_all();
    EXPECT_TRUE(co_await eventually([&] { return kept->stopped(); }));
  }());
}

}  // namespace mcp_registry_test
