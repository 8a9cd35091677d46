// Operations on the running servers under the output gate, against the real
// everything server and the raw fake: listings (first page only, drivers left
// out, a slow server stopped), calls and reads, the outcome text, and a call
// that times out, which removes and stops its server instance first.
#include "mcp/operations.hpp"

#include "mcp/execution.hpp"
#include "mcp/registry.hpp"
#include "mcp_testing.hpp"
#include "secrets/output_gate.hpp"

namespace operations_test {

using namespace mcp_testing;
using reda_vovu_zira::json::Json;

namespace {

// Starts a fake server and registers it as a protected browser driver.
asio::awaitable<void> add_fake_driver(std::string id) {
  // The fake server is started as an ordinary entry. Only after a successful start is its spec
  // marked as a protected browser driver and the instance inserted.
  auto entry = node_entry(id, {fake_server()});
  auto started = co_await mcp::start(entry, "deza-vezi-test");
  EXPECT_TRUE(started.ok()) << started.error();
  if (!started.ok()) co_return;
  started->spec.protected_browser = mcp::ProtectedBrowserConfig{"/pw", true, {}};
  // The registry map is changed only while its mutex is held.
  auto lock = co_await mcp::clients().mu.lock();
  mcp::clients().map.emplace(id, std::move(*started));
}

// The outcome goes into a shared optional so the test can see whether the call has answered yet.
// The shared pointer keeps that slot alive for the spawned task.
asio::awaitable<void> held_call(std::shared_ptr<std::optional<reda_vovu_zira::Result<mcp::ToolOutcome>>> answered) {
  Json message = Json::object();
  message["message"] = "held";
  answered->emplace(co_await mcp::call_tool("ev", "echo", std::move(message)));
}

bool has_tool(const std::vector<mcp::McpToolInfo>& tools, const std::string& server, const std::string& name) {
  for (auto& t : tools)
    if (t.server == server && t.name == name) return true;
  return false;
}

}  // namespace

TEST(McpOperations, ListingsCallsAndReads) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    // With nothing registered, both listings come back empty rather than failing.
    EXPECT_TRUE((co_await mcp::list_tools()).empty());
    EXPECT_TRUE((co_await mcp::list_resources()).empty());

    {
      std::vector<mcp::McpServerConfig> entries_{node_entry("ev", {everything()}), node_entry("pg", {fake_server(), "paged"})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    co_await add_fake_driver("pb");

    auto tools = co_await mcp::list_tools();
    EXPECT_TRUE(has_tool(tools, "ev", "echo"));
    EXPECT_TRUE(has_tool(tools, "pg", "first-page"));
    // "second-page" is only reachable through the first page's cursor, so its absence shows that
    // listing reads just one page.
    EXPECT_FALSE(has_tool(tools, "pg", "second-page"));  // the cursor is not followed
    for (auto& t : tools) {
      // The driver "pb" runs but contributes no tools or resources.
      EXPECT_NE(t.server, "pb");
      if (t.name == "echo") {
        EXPECT_EQ(t.description, "Echoes back the input string");
      }
      // A tool the fake declares without description or schema comes back with an empty
      // description and an empty object as its schema.
      if (t.name == "bare") {
        EXPECT_EQ(t.description, "");
        EXPECT_EQ(t.input_schema, Json::object());
      }
    }
    auto resources = co_await mcp::list_resources();
    std::size_t from_ev = 0;
    for (auto& r : resources) {
      EXPECT_NE(r.server, "pb");
      if (r.server == "ev") ++from_ev;
      // Optional resource fields stay present or absent as the server sent them. "one" has a title
      // and MIME type but no description, and "two" has neither.
      if (r.uri == "fake://one") {
        EXPECT_TRUE(r.title == "One" && r.mime_type == "text/plain" && !r.description);
      }
      if (r.uri == "fake://two") {
        EXPECT_FALSE(r.title || r.mime_type);
      }
    }
    EXPECT_GT(from_ev, 0u);

    Json hi{{"message", "hi"}};
    auto echo = co_await mcp::call_tool("ev", "echo", hi);
    EXPECT_TRUE(echo.ok()) << echo.error();
    if (echo.ok()) {
      EXPECT_FALSE(echo->is_error);
      EXPECT_EQ(echo->text(), "Echo: hi");
    }
    // Text items around an image are joined with a line feed.
    auto image = co_await mcp::call_tool("ev", "get-tiny-image", Json::object());
    EXPECT_TRUE(image.ok()) << image.error();
    if (image.ok()) {
      // The tiny-image result has three items, text, image, text. Only the two text items make up
      // `text()`.
      EXPECT_EQ((*image).value.size(), 3u);
      EXPECT_EQ((*image).value[1]["type"], "image");
      const Json& items = image->value;
      EXPECT_EQ(image->text(), items[0]["text"].get<std::string>() + "\n" + items[2]["text"].get<std::string>());
    }
    // Arguments that are not an object are left out of the call.
    const std::vector<Json> arg_cases{Json(nullptr), Json::array({1, 2}), Json{{"k", 1}}};
    for (const Json& args : arg_cases) {
      // The fake's "record" tool returns its received request lines as a JSON array of JSON
      // strings. The last one is this call, whose params show whether "arguments" was sent.
      auto rec = co_await mcp::call_tool("pg", "record", args);
      EXPECT_TRUE(rec.ok()) << rec.error();
      if (!rec.ok()) continue;
      Json lines = Json::parse(rec->text());
      Json last = Json::parse(lines.back().get<std::string>());
      // Of null, an array and an object, only the object is forwarded as arguments.
      EXPECT_EQ(last["params"].contains("arguments"), args.is_object()) << args.dump();
    }
    auto read = co_await mcp::read_resource("ev", "demo://resource/static/document/architecture.md");
    EXPECT_TRUE(read.ok()) << read.error();
    if (read.ok()) {
      EXPECT_TRUE((*read)["contents"].is_array());
    }

    struct Refused {
      const char* server;
      const char* tool;
      const char* error;
    };
    // A driver and an unknown server are refused with the same message. An unknown tool on a real
    // server comes back as the server's own error with code -32602.
    const std::vector<Refused> refusals{Refused{"pb", "record", "MCP tool executor is unavailable"},
                      Refused{"nobody", "record", "MCP tool executor is unavailable"},
                                        Refused{"pg", "nope", "call 'nope': MCP error -32602: unknown tool nope"}};
    for (const Refused& r : refusals) {
      auto call = co_await mcp::call_tool(r.server, r.tool, Json::object());
      EXPECT_FALSE(call.ok());
      if (!call.ok()) {
        EXPECT_EQ(call.error(), r.error);
      }
    }
    // After successes and refusals alike, every output-gate slot has been returned.
    EXPECT_EQ(reda_vovu_zira::secrets::output_gate::slots().available(), reda_vovu_zira::secrets::output_gate::kSlots);
    co_await mcp::shutdown_all();
  }());
}

// A call that meets the registry held (a server starting or stopping) waits
// for it instead of failing, and then goes through.
TEST(McpOperations, ACallWaitsOutAHeldRegistry) {
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    {
      std::vector<mcp::McpServerConfig> entries_{node_entry("ev", {everything()})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    // `ordinary_peer_now` does not wait. It finds "ev" while the registry is free and nothing
    // while the test holds the mutex.
    EXPECT_TRUE(mcp::execution::ordinary_peer_now("ev").has_value());
    std::optional<rt::MutexGuard> held = mcp::clients().mu.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mcp::execution::ordinary_peer_now("ev").has_value());

    auto answered = std::make_shared<std::optional<reda_vovu_zira::Result<mcp::ToolOutcome>>>();
    const auto ex = co_await asio::this_coro::executor;
    rt::Task call = rt::spawn(ex, held_call(answered), "held call");
    // The 100 ms pause lets the spawned call reach the held registry. It must still be waiting,
    // not failed.
    co_await rt::sleep(100ms);
    EXPECT_FALSE(answered->has_value());
    held.reset();
    co_await call.join();
    // Once the mutex is released, the waiting call goes through and echoes its message.
    EXPECT_TRUE(answered->has_value() && (*answered)->ok());
    if (answered->has_value() && (*answered)->ok()) {
      EXPECT_EQ((*answered)->value().text(), "Echo: held");
    }
    co_await mcp::shutdown_all();
  }());
}

TEST(McpOperations, TimeOutsStopTheInstanceBeforeAnswering) {
  rt::Runtime runtime(small_runtime());
  auto limits = short_limits();
  // Calls and listings get 300 ms, so the fake's "hang" tool and the "slow-list" server run past
  // them.
  limits.call = 300ms;
  limits.listing = 300ms;
  mcp::set_limits(limits);
  LogCapture logs;
  runtime.block_on([&]() -> asio::awaitable<void> {
    {
      std::vector<mcp::McpServerConfig> entries_{node_entry("f", {fake_server()}), node_entry("slow", {fake_server(), "slow-list"})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto target = co_await mcp::execution::ordinary_peer("f");
    EXPECT_TRUE(target.ok());
    if (!target.ok()) co_return;
    // The generation is kept so that, after the time-out, the test can check that this instance
    // was stopped.
    auto gen = target->generation;

    auto hung = co_await mcp::call_tool("f", "hang", Json::object());
    EXPECT_FALSE(hung.ok());
    if (!hung.ok()) {
      EXPECT_EQ(hung.error(), "call 'hang': timed out after 1s");
    }
    // The stop is already confirmed when the failed call returns, and "f" is gone from the
    // registry.
    EXPECT_TRUE(gen->stopped());  // confirmed before the answer
    EXPECT_FALSE((co_await mcp::execution::ordinary_peer("f")).ok());

    // A slow listing stops only its own server; the others' tools come back.
    {
      std::vector<mcp::McpServerConfig> entries_{node_entry("f", {fake_server()}), node_entry("slow", {fake_server(), "slow-list"})};
      // This pass starts "f" again after the time-out removed it, and keeps "slow" running.
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    auto tools = co_await mcp::list_tools();
    EXPECT_TRUE(has_tool(tools, "f", "record"));
    // The slow server's listing times out and is logged, but the other servers' tools are still
    // returned.
    EXPECT_TRUE(logs.has("mcp: list_tools timed out"));
    EXPECT_FALSE((co_await mcp::execution::ordinary_peer("slow")).ok());

    // Stopping an old instance leaves a restarted server alone.
    auto old = co_await mcp::execution::ordinary_peer("f");
    EXPECT_TRUE(old.ok());
    if (!old.ok()) co_return;
    {
      // Adding "paged" changes the args, so "f" is restarted with a new generation.
      std::vector<mcp::McpServerConfig> entries_{node_entry("f", {fake_server(), "paged"})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    // Stopping by the old generation leaves the restarted instance running and registered.
    co_await mcp::execution::stop_instance("f", old->generation);
    auto fresh = co_await mcp::execution::ordinary_peer("f");
    EXPECT_TRUE(fresh.ok());
    if (fresh.ok()) {
      EXPECT_NE(fresh->generation, old->generation);
      EXPECT_FALSE(fresh->generation->stopped());
    }
    co_await mcp::shutdown_all();
  }());
}

}  // namespace operations_test
