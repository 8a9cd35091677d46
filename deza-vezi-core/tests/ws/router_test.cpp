// The frame router: who gets each incoming frame.
#include "ws/client/router.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ws/ws_test_support.hpp"

namespace router_test {

namespace {

using namespace ws_test;
namespace ws = reda_vovu_zira::ws;
namespace client = ws::client;
namespace handlers = client::handlers;

// Handler registration is global, so every test clears it on the way in and on the way out; a
// handler set in one test cannot leak into the next.
class Router : public ::testing::Test {
 protected:
  // Members are built in declaration order, so runtime exists before outbox asks for its executor;
  // moving runtime below outbox would break that.
  Router() : runtime(small_runtime()), events(std::make_shared<RecordingEvents>()), ctx{dv::host::Paths("/profile"), events} {
    handlers::clear_all();
  }
  ~Router() override { handlers::clear_all(); }

  ws::outbox::Sender sender() { return outbox.first; }
  void route(const Json& frame, client::Routes& routes) { route_text(frame.dump(), routes); }
  // Takes raw text, not Json, so tests can feed text that does not parse.
  void route_text(const std::string& text, client::Routes& routes) {
    client::dispatch(ctx, outbox.first, text, routes, url);
  }

  rt::Runtime runtime;
  std::shared_ptr<RecordingEvents> events;
  ws::Ctx ctx;
  std::pair<ws::outbox::Sender, ws::outbox::Receiver> outbox = ws::outbox::make(runtime.executor());
  // In TaskTypesRunAsIndependentTasks only the cookbook_request task sees this url; acp_request
  // tasks see it empty.
  std::string url = "ws://127.0.0.1:9/ws?client_type=radi";
};

// Each frame must reach the host unchanged and in order: unknown names, a type differing only in
// case ("Pong" goes to the host while "pong" is dropped), non-string or missing types, and
// non-objects.
TEST_F(Router, UnknownAndUnusableTypesGoToTheHostWhole) {
  client::Routes routes(runtime.executor(), ctx);
  const std::vector<Json> frames{
      Json{{"type", "hello"}, {"request_id", "r1"}, {"x", Json::array({1, 2})}},
      Json{{"type", "Pong"}},
      Json{{"type", "pongs"}},
      Json{{"type", "acp_requests"}},
      Json{{"type", "acp_"}},
      Json{{"type", "MCP"}, {"payload", 1}},
      Json{{"type", 42}},
      Json{{"type", nullptr}},
      Json{{"kind", "mcp"}},
      Json::array({1, "mcp"}),
      Json("mcp"),
      Json(7),
  };
  for (const auto& f : frames) route(f, routes);
  ASSERT_EQ(events->events().size(), frames.size());
  // The index is streamed so a failure names the frame.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(events->events()[i], frames[i]) << i;
}

// After clear_all none of these types has a handler, mcp included, so each falls through to the
// host.
TEST_F(Router, KnownTypesWithoutAHandlerInThisBuildGoToTheHost) {
  client::Routes routes(runtime.executor(), ctx);
  const std::vector<std::string> types{"mcp",          "inference_request", "decision_request", "cookbook_request",
                                       "acp_list",     "acp_request",       "acp_cancel",       "acp_permission_response",
                                       "acp_turn_ack", "acp_config_options"};
  for (const auto& t : types) route(Json{{"type", t}, {"request_id", "q-" + t}}, routes);
  ASSERT_EQ(events->events().size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(events->events()[i]["type"], types[i]);
}

// pong and init are consumed, and text that does not parse as JSON is dropped, even a truncated
// mcp frame.
TEST_F(Router, PongInitAndTextThatIsNotJsonLeaveNoTrace) {
  int calls = 0;
  // A handler is registered so that any stray dispatch would show up in calls.
  ASSERT_TRUE(handlers::set_direct("decision_request", [&](auto&&...) { ++calls; }));
  client::Routes routes(runtime.executor(), ctx);
  route(Json{{"type", "pong"}}, routes);
  route(Json{{"type", "init"}, {"server", "x"}}, routes);
  for (const char* text : {"not json", "", "{", "{\"type\":\"mcp\"", "[1,", "\xff\xfe"}) route_text(text, routes);
  EXPECT_TRUE(events->events().empty());
  EXPECT_TRUE(events->transcription().empty());
  EXPECT_EQ(calls, 0);
  // No frame was queued as a reply either.
  EXPECT_EQ(outbox.first.queued_frames(), 0u);
}

// Transcription types go to their own channel and never to events. The n field traces order: 0 to
// 4 arrive as sent, including both appends.
TEST_F(Router, TranscriptionFramesReachTheHostInOrder) {
  client::Routes routes(runtime.executor(), ctx);
  const std::vector<std::string> types{"transcription_session.update", "input_audio_buffer.append",
                                       "input_audio_buffer.append", "input_audio_buffer.commit",
                                       "input_audio_buffer.clear"};
  for (std::size_t i = 0; i < types.size(); ++i) route(Json{{"type", types[i]}, {"n", i}}, routes);
  ASSERT_EQ(events->transcription().size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(events->transcription()[i]["n"], i);
  EXPECT_TRUE(events->events().empty());
}

// Per-connection state for the mcp route. alive counts live instances, so a test can see when a
// connection creates its table and when it destroys it.
struct McpTable final : client::ConnectionState {
  explicit McpTable(std::shared_ptr<std::vector<Json>> seen, std::shared_ptr<int> alive)
      : seen(std::move(seen)), alive(std::move(alive)) {
    // this-> is required: the parameter of the same name has just been moved from.
    ++*this->alive;
  }
  ~McpTable() override { --*alive; }
  std::shared_ptr<std::vector<Json>> seen;
  std::shared_ptr<int> alive;
};

TEST_F(Router, McpPayloadsGoToTheConnectionsTableDirectly) {
  auto seen = std::make_shared<std::vector<Json>>();
  auto alive = std::make_shared<int>(0);
  // The first callable makes one table per Routes; the second gets that table and each frame's
  // payload.
  handlers::set_mcp(client::McpRoute{
      [=](const ws::Ctx&) { return std::make_unique<McpTable>(seen, alive); },
      [](client::ConnectionState& table, const ws::Ctx&, const ws::outbox::Sender&, Json payload) {
        // The cast holds because the factory registered here only creates McpTable.
        static_cast<McpTable&>(table).seen->push_back(std::move(payload));
      }});
  {
    client::Routes routes(runtime.executor(), ctx);
    // The table exists as soon as Routes is constructed, before any frame.
    EXPECT_EQ(*alive, 1);
    route(Json{{"type", "mcp"}}, routes);
    route(Json{{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}}}, routes);
    route(Json{{"type", "mcp"}, {"payload", nullptr}}, routes);
    ASSERT_EQ(seen->size(), 3u);
    // A frame with no payload arrives as null, the same as an explicit null.
    EXPECT_TRUE((*seen)[0].is_null());
    EXPECT_EQ((*seen)[1]["method"], "tools/list");
    EXPECT_TRUE((*seen)[2].is_null());
  }
  // The table is destroyed with the Routes at the closing brace above.
  EXPECT_EQ(*alive, 0) << "the table ends with its connection";
  EXPECT_TRUE(events->events().empty());
}

// Direct handlers run on the calling thread, see the connection's Ctx, and an exception from one
// is contained so later frames still dispatch.
TEST_F(Router, DirectHandlersRunBeforeDispatchReturns) {
  std::vector<std::string> got;
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(handlers::set_direct("acp_permission_response", [&](const ws::Ctx& c, const ws::outbox::Sender&, Json& f) {
    // Same thread id means no hop to a runtime thread.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(c.paths.dir(), "/profile");
    got.push_back(f["request_id"]);
  }));
  ASSERT_TRUE(handlers::set_direct("decision_request", [](auto&&...) { throw std::runtime_error("boom"); }));
  client::Routes routes(runtime.executor(), ctx);
  route(Json{{"type", "acp_permission_response"}, {"request_id", "p1"}}, routes);
  route(Json{{"type", "decision_request"}}, routes);  // a throwing handler does not escape
  route(Json{{"type", "acp_permission_response"}, {"request_id", "p2"}}, routes);
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(events->events().empty());
}

// dispatch starts each task and returns. If tasks ran one after another the first acp_request
// would wait on the latch forever and done would never reach 3.
TEST_F(Router, TaskTypesRunAsIndependentTasks) {
  // Both tasks must be running at once to get past the latch.
  auto both = std::make_shared<std::latch>(2);
  // Held by shared_ptr so the by-value lambda captures share one counter.
  auto done = std::make_shared<std::atomic<int>>(0);
  auto frames = std::make_shared<std::vector<std::string>>();
  // Guards frames: tasks may run on different runtime threads.
  auto mu = std::make_shared<std::mutex>();
  ASSERT_TRUE(handlers::set_task("acp_request", [=](client::TaskInput in) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lk(*mu);
      // Records "request_id|url|profile dir" to show what each task received.
      frames->push_back(in.frame["request_id"].get<std::string>() + "|" + in.url + "|" + in.ctx.paths.dir().string());
    }
    both->arrive_and_wait();
    (void)in.sender.send(ws::outbox::Message::text(R"({"action":"acp_result"})"));
    done->fetch_add(1);
    co_return;
  }));
  ASSERT_TRUE(handlers::set_task("cookbook_request", [=](client::TaskInput in) -> boost::asio::awaitable<void> {
    std::lock_guard lk(*mu);
    frames->push_back("cookbook|" + in.url);
    done->fetch_add(1);
    co_return;
  }));
  client::Routes routes(runtime.executor(), ctx);
  route(Json{{"type", "acp_request"}, {"request_id", "a"}}, routes);
  route(Json{{"type", "acp_request"}, {"request_id", "b"}}, routes);
  route(Json{{"type", "cookbook_request"}}, routes);
  // Polls for up to five seconds while the tasks finish on runtime threads.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done->load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done->load(), 3);
  std::lock_guard lk(*mu);
  // Sorted because task completion order is not fixed.
  std::sort(frames->begin(), frames->end());
  // acp_request tasks see an empty url; the cookbook task sees the fixture url.
  EXPECT_EQ(*frames, (std::vector<std::string>{"a||/profile", "b||/profile", "cookbook|" + url}));
  // Two frames: one per acp_request; cookbook sends none.
  EXPECT_EQ(outbox.first.queued_frames(), 2u);
  EXPECT_TRUE(events->events().empty());
}

// Each type has one fixed handling kind. set_task and set_direct refuse types of another kind or
// with no handler kind, and an acp_ prefix alone makes a type go to the host.
TEST_F(Router, HandlersInstallOnlyForTheirOwnKindOfType) {
  auto task = [](client::TaskInput) -> boost::asio::awaitable<void> { co_return; };
  auto direct = [](const ws::Ctx&, const ws::outbox::Sender&, Json&) {};
  EXPECT_TRUE(handlers::set_task("inference_request", task));
  EXPECT_FALSE(handlers::set_task("decision_request", task));
  EXPECT_FALSE(handlers::set_task("hello", task));
  EXPECT_FALSE(handlers::set_task("pong", task));
  EXPECT_TRUE(handlers::set_direct("decision_request", direct));
  EXPECT_FALSE(handlers::set_direct("acp_request", direct));
  EXPECT_FALSE(handlers::set_direct("input_audio_buffer.append", direct));
  EXPECT_EQ(client::handling_of("acp_permission_response"), client::Handling::direct);
  EXPECT_EQ(client::handling_of("acp_session_open"), client::Handling::task);
  EXPECT_EQ(client::handling_of("acp_foo"), client::Handling::host);

  // A connection keeps the table it opened with; removing a handler sends
  // the type to the host from the next connection on.
  client::Routes before(runtime.executor(), ctx);
  handlers::clear("decision_request");
  client::Routes after(runtime.executor(), ctx);
  // before still holds the no-op decision_request handler, so nothing reaches the host.
  route(Json{{"type", "decision_request"}}, before);
  EXPECT_TRUE(events->events().empty());
  route(Json{{"type", "decision_request"}}, after);
  // after was built once the handler was gone, so the frame reaches the host.
  EXPECT_EQ(events->events().size(), 1u);
}

}  // namespace

}  // namespace router_test
