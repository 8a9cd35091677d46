// Our MCP client over a child's standard streams, against the raw fake server:
// the incoming line limit at its exact boundary, lines that are not JSON or not
// JSON-RPC, server-initiated requests, start-up failures, and the confirmed
// stop of a generation (child exits by itself, or ignores the end of input).
#include "mcp/client.hpp"

#include "mcp/generation.hpp"
#include "mcp/registry.hpp"
#include "mcp_testing.hpp"

namespace mcp_client_test {

using namespace mcp_testing;
using reda_vovu_zira::json::Json;

namespace {

// Starts `node fake-server.mjs <modes...>` as server "t".
asio::awaitable<reda_vovu_zira::Result<mcp::Running>> start_fake(std::vector<std::string> modes) {
  std::vector<std::string> args{fake_server()};
  for (auto& m : modes) args.push_back(m);
  auto entry = node_entry("t", args);
  co_return co_await mcp::start(entry, "deza-vezi-test");
}

}  // namespace

TEST(McpClient, LineLimitIsExactAndAnOversizeLineIsSkipped) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  const std::size_t limit = mcp::limits().transport.max_line;
  ASSERT_EQ(limit, 16u * 1024 * 1024);
  struct Case {
    std::size_t line;  // bytes, newline included
    const char* tool;  // the answer the client takes
  };
  for (Case c : {Case{limit, "big"}, Case{limit + 1, "small"}}) {
    LogCapture logs;
    runtime.block_on([&]() -> asio::awaitable<void> {
      std::vector<std::string> modes{"sized:" + std::to_string(c.line)};
      auto running = co_await start_fake(modes);
      EXPECT_TRUE(running.ok()) << running.error();
      if (!running.ok()) co_return;
      auto listed = co_await running->peer.request("tools/list", Json::object());
      EXPECT_TRUE(listed.ok()) << listed.error();
      if (listed.ok()) {
        EXPECT_EQ((*listed)["tools"][0]["name"], c.tool) << c.line;
      }
      co_await running->generation->stop();
    }());
    EXPECT_EQ(logs.has("discarded an incoming line"), c.line > limit);
  }
}

TEST(McpClient, StartUpHandshakeNoiseAndServerRequests) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<std::string> modes{"noise"};
    auto running = co_await start_fake(modes);
    EXPECT_TRUE(running.ok()) << running.error();
    if (!running.ok()) co_return;
    const mcp::Peer peer = running->peer;
    EXPECT_EQ(peer.server_info()["serverInfo"]["name"], "fake");

    // What the server received: initialize, the invalid-request answer to its
    // non-JSON-RPC line (the non-JSON line is only logged), initialized.
    Json record{{"name", "record"}};
    auto recorded = co_await peer.request("tools/call", record);
    EXPECT_TRUE(recorded.ok()) << recorded.error();
    if (!recorded.ok()) co_return;
    Json lines = Json::parse((*recorded)["content"][0]["text"].get<std::string>());
    EXPECT_EQ(lines.size(), 4u) << lines.dump();
    Json init = Json::parse(lines[0].get<std::string>());
    EXPECT_EQ(init["method"], "initialize");
    EXPECT_EQ(init["params"]["protocolVersion"], "2026-07-28");
    EXPECT_EQ(init["params"]["capabilities"], Json::object());
    EXPECT_EQ(init["params"]["clientInfo"]["name"], "deza-vezi");
    EXPECT_EQ(Json::parse(lines[1].get<std::string>()),
              Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"));
    EXPECT_EQ(Json::parse(lines[2].get<std::string>()), Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

    // Requests of the server: ping is answered, anything else is not offered.
    Json ask{{"name", "ask"}};
    auto asked = co_await peer.request("tools/call", ask);
    EXPECT_TRUE(asked.ok()) << asked.error();
    if (asked.ok()) {
      Json answers = Json::parse((*asked)["content"][0]["text"].get<std::string>());
      EXPECT_EQ(answers[0], Json::parse(R"({"jsonrpc":"2.0","id":"s1","result":{}})"));
      EXPECT_EQ(answers[1]["error"]["code"], -32601);
    }

    // An error answer is the request's error.
    Json nope{{"name", "nope"}};
    auto unknown = co_await peer.request("tools/call", nope);
    EXPECT_FALSE(unknown.ok());
    if (!unknown.ok()) {
      EXPECT_EQ(unknown.error(), "MCP error -32602: unknown tool nope");
    }

    co_await running->generation->stop();
    // After the stop every request fails at once.
    auto after = co_await peer.request("tools/list", Json::object());
    EXPECT_FALSE(after.ok());
    if (!after.ok()) {
      EXPECT_EQ(after.error(), "connection closed");
    }
  }());
}

// A server line nested past the cap is ignored like a line that is not JSON
// (logged by its length only); the real answer that follows is taken.
TEST(McpClient, LineNestedPastTheCapIsIgnored) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  LogCapture logs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<std::string> modes{"deep"};
    auto running = co_await start_fake(modes);
    EXPECT_TRUE(running.ok()) << running.error();
    if (!running.ok()) co_return;
    EXPECT_EQ(running->peer.server_info()["serverInfo"]["name"], "fake");
    co_await running->generation->stop();
  }());
  const std::size_t deep_line = std::string(R"({"jsonrpc":"2.0","id":0,"result":})").size() + 200'000;
  EXPECT_TRUE(logs.has(fmt::format("mcp: ignored a line that is not JSON ({} bytes)", deep_line)));
}

// Requests queued faster than the server's input takes them go out batched:
// each still reaches the server whole, in the order sent, and gets its own
// answer, whether it is small or larger than one batch.
TEST(McpClient, BurstOfRequestsReachesTheServerWholeAndInOrder) {
  rt::RuntimeOptions one_thread;
  one_thread.worker_threads = 1;  // the requests start in the order they are spawned
  rt::Runtime runtime(one_thread);
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto running = co_await start_fake(std::vector<std::string>{});
    EXPECT_TRUE(running.ok()) << running.error();
    if (!running.ok()) co_return;
    const mcp::Peer peer = running->peer;
    constexpr int kCount = 600;
    auto answers = std::make_shared<std::vector<std::string>>(kCount);
    std::vector<rt::Task> tasks;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kCount; ++i) {
      // Every hundredth request is larger than a whole batch.
      const std::size_t pad = i % 100 == 7 ? 300 * 1024 : static_cast<std::size_t>(i % 5) * 40;
      tasks.push_back(rt::spawn(ex, [peer, answers, i, pad]() -> asio::awaitable<void> {
        Json params{{"name", "nope-" + std::to_string(i)}, {"arguments", {{"pad", std::string(pad, 'p')}}}};
        auto answer = co_await peer.request("tools/call", std::move(params));
        (*answers)[static_cast<std::size_t>(i)] = answer.ok() ? "ok" : answer.error();
      }));
    }
    for (auto& t : tasks) co_await t.join();
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ((*answers)[static_cast<std::size_t>(i)], "MCP error -32602: unknown tool nope-" + std::to_string(i));

    Json record{{"name", "record"}};
    auto recorded = co_await peer.request("tools/call", record);
    EXPECT_TRUE(recorded.ok()) << recorded.error();
    if (recorded.ok()) {
      Json lines = Json::parse((*recorded)["content"][0]["text"].get<std::string>());
      std::vector<std::string> names;
      for (const auto& l : lines) {
        Json msg = Json::parse(l.get<std::string>(), nullptr, false);
        EXPECT_FALSE(msg.is_discarded()) << l.get<std::string>().substr(0, 80);
        if (!msg.is_discarded() && msg.value("method", "") == "tools/call") names.push_back(msg["params"]["name"]);
      }
      EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount) + 1);
      for (int i = 0; i < kCount && static_cast<std::size_t>(i) < names.size(); ++i) EXPECT_EQ(names[static_cast<std::size_t>(i)], "nope-" + std::to_string(i));
    }
    co_await running->generation->stop();
  }());
}

// Bounded requests share one timer: a deadline added after a later one
// still ends its request, the later one ends too, and a request answered in
// time (before, between and after them) gets its answer, not a timeout.
TEST(McpClient, BoundedRequestsEndAtTheirDeadlinesAndAnswersInTimeWin) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto running = co_await start_fake(std::vector<std::string>{});
    EXPECT_TRUE(running.ok()) << running.error();
    if (!running.ok()) co_return;
    const mcp::Peer peer = running->peer;
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      const char* tool;
      std::chrono::milliseconds bound;
      const char* expect;  // "timed out", or the answer's error text
    };
    const std::vector<Case> cases{
        {"hang", 600ms, "timed out"},
        {"nope", 30s, "MCP error -32602: unknown tool nope"},
        {"hang", 150ms, "timed out"},  // earlier than the one already waiting
        {"nope2", 20s, "MCP error -32602: unknown tool nope2"},
    };
    auto outcomes = std::make_shared<std::vector<std::string>>(cases.size());
    std::vector<rt::Task> tasks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case c = cases[i];
      tasks.push_back(rt::spawn(ex, [peer, outcomes, i, c]() -> asio::awaitable<void> {
        Json params{{"name", c.tool}};
        auto call = peer.request_within("tools/call", std::move(params), c.bound);
        auto answer = co_await std::move(call);
        if (!answer)
          (*outcomes)[i] = "timed out";
        else
          (*outcomes)[i] = answer->ok() ? std::string("answered") : answer->error();
      }));
    }
    for (auto& t : tasks) co_await t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*outcomes)[i], cases[i].expect) << i;

    // The timer serves the next bounded request after the sweeps.
    Json hang{{"name", "hang"}};
    auto late_call = peer.request_within("tools/call", std::move(hang), 50ms);
    auto late = co_await std::move(late_call);
    EXPECT_FALSE(late.has_value());
    Json after_params{{"name", "after"}};
    auto after_call = peer.request_within("tools/call", std::move(after_params), 20s);
    auto after = co_await std::move(after_call);
    EXPECT_TRUE(after.has_value());
    if (after) {
      EXPECT_EQ(after->ok() ? std::string("answered") : after->error(), "MCP error -32602: unknown tool after");
    }
    co_await running->generation->stop();
  }());
}

TEST(McpClient, FailedStartUpsNameTheirCause) {
  rt::Runtime runtime(small_runtime());
  auto limits = short_limits();
  limits.client.initialize = 1500ms;
  mcp::set_limits(limits);
  struct Case {
    mcp::McpServerConfig entry;
    std::string error;
  };
  auto missing = node_entry("m", {});
  missing.command = "no-such-program-for-deza-vezi";
  // A server that exits before answering; a shell, since node alone can take
  // longer than the initialize limit to start on a loaded machine.
  auto exits = node_entry("e", {"-c", "exit 3"});
  exits.command = "/bin/sh";
  const Case cases[] = {
      {node_entry("n", {fake_server(), "never-init"}), "init MCP server 'Server n': initialize timed out"},
      {exits, "init MCP server 'Server e': connection closed"},
      {missing, "spawn 'no-such-program-for-deza-vezi': No such file or directory"},
  };
  for (const Case& c : cases) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto started = co_await mcp::start(c.entry, "deza-vezi-test");
      EXPECT_FALSE(started.ok()) << c.entry.id;
      if (!started.ok()) {
        EXPECT_EQ(started.error(), c.error);
      }
    }());
  }
}

TEST(McpGeneration, StopsAreConfirmedOnceTheChildIsGone) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    // A server that exits by itself: the service has closed the transport
    // already, and the stop is confirmed at once.
    std::vector<std::string> exit_modes{"exit-after-init"};
    auto exits = co_await start_fake(exit_modes);
    EXPECT_TRUE(exits.ok()) << exits.error();
    if (!exits.ok()) co_return;
    auto gen = exits->generation;
    EXPECT_TRUE(co_await eventually([&] { return gen->child_closed(); }));
    EXPECT_FALSE(gen->stopped());
    co_await gen->stop();
    EXPECT_TRUE(gen->stopped());
    co_await gen->stop();  // a stopped generation returns at once

    // A server that ignores the end of its input is killed after the close's
    // wait; two stops share one stop task.
    std::vector<std::string> eof_modes{"ignore-eof"};
    auto stubborn = co_await start_fake(eof_modes);
    EXPECT_TRUE(stubborn.ok()) << stubborn.error();
    if (!stubborn.ok()) co_return;
    auto gen2 = stubborn->generation;
    gen2->begin_stop();
    gen2->begin_stop();
    EXPECT_FALSE(gen2->stopped());
    co_await gen2->stop();
    EXPECT_TRUE(gen2->stopped());
    EXPECT_TRUE(gen2->child_closed());
  }());
}

}  // namespace mcp_client_test
