// The protocol peer against real agent processes: the frames it writes, how it
// reads and classifies lines, its size, queue and time limits, and how its end
// fails what waits.
#include "acp/proto/peer.hpp"
#include "acp/proto/read_hold.hpp"

#include <fmt/format.h>

#include "../acp_test.hpp"

namespace peer_test {

namespace {

using namespace acp_test;

const std::string kEnded = "the ACP agent process ended";

TEST(AcpPeer, WritesCompactLinesWithMembersInOrder) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"read":2}])"), log.string());
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    auto first = peer->begin_request("session/set_mode", Json());
    CO_ASSERT(first.ok());
    EXPECT_EQ(first->id(), 1);
    EXPECT_TRUE(peer->notify("session/cancel", Json{{"sessionId", "s"}}).ok());
    // The agent reads both lines and exits without answering.
    auto answer = co_await first->receive();
    CO_ASSERT(!answer.ok());
    EXPECT_EQ(answer.error(), kEnded);
    EXPECT_EQ(file_text(log),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session/set_mode\",\"params\":null}\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n");
    EXPECT_EQ(peer->failure(), kEnded);
    // Everything after the end fails with the same text and writes nothing.
    auto later = peer->begin_request("session/new", Json::object());
    CO_ASSERT(!later.ok());
    EXPECT_EQ(later.error(), kEnded);
    EXPECT_EQ(peer->notify("session/cancel", Json::object()).error(), kEnded);
    EXPECT_EQ(proto::enqueue(peer->outgoing(), *peer->pending(), "{}").error(), kEnded);
  }(runtime.executor(), dir / "in.log"));
}

TEST(AcpPeer, ClassifiesLinesAndCompletesOnlyIntegerIds) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto script = Json::parse(R"([
      {"read": 4},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":\"fraction\"}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":\"text\"}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":99999999999999999999,\"result\":\"big\"}\n"},
      {"write": "42\n[1,2]\n\nnot json at all\n{\"id\":null}\n"},
      {"write": "{\"method\":5,\"id\":3,\"result\":\"five\"}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"one\",\"error\":{\"code\":5,\"message\":\"bad\"}}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":2}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"id\":null,\"params\":{\"n\":1}}\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"z\":1,\"a\":2}}\r\n"},
      {"write": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\"}"},
      {"sleep_ms": 100}
    ])");
    auto child = raw_agent(ex, script);
    auto recorder = std::make_shared<Recorder>();
    auto peer = connect(child, recorder);
    std::vector<proto::Response> responses;
    for (int i = 1; i <= 4; ++i) {
      auto r = peer->begin_request("m" + std::to_string(i), Json::object());
      CO_ASSERT(r.ok());
      responses.push_back(std::move(r).value());
    }
    auto three = co_await responses[2].receive();
    CO_ASSERT(three.ok());
    EXPECT_EQ(*three, "five");
    auto one = co_await responses[0].receive();
    CO_ASSERT(!one.ok());
    EXPECT_EQ(one.error(), "bad (code 5)");  // "error" wins over "result"
    auto two = co_await responses[1].receive();
    CO_ASSERT(two.ok());
    EXPECT_TRUE(two->is_null());  // neither member: null
    auto four = co_await responses[3].receive();
    CO_ASSERT(four.ok());
    EXPECT_EQ(reda_vovu_zira::json::compact(*four), R"({"z":1,"a":2})");  // the CR is ignored, order kept
    // The notification on the line before the response has been handled.
    auto events = recorder->events();
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events[0], "notify:session/update");
    EXPECT_EQ(recorder->params()[0], Json::parse(R"({"n":1})"));
    // The last line has no line feed; it still counts, then the output ends.
    bool ended = co_await eventually([&] { return peer->ended(); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"notify:session/update", "notify:session/update"}));
    EXPECT_TRUE(recorder->params()[1].is_null());
    EXPECT_EQ(peer->failure(), kEnded);
  }(runtime.executor()));
}

TEST(AcpPeer, LogsNonJsonLinesByLengthOnlyWhenTheHandlerAsks) {
  for (bool asked : {true, false}) {
    LogCapture logs("reda_vovu_zira::acp::proto=debug,info");
    rt::Runtime runtime(small_runtime());
    runtime.block_on([](asio::any_io_executor ex, bool log_lines) -> asio::awaitable<void> {
      auto child = raw_agent(ex, Json::parse(R"([{"write":"secret token 1234\n\n[1,2]\n"},{"answer":1}])"));
      auto peer = connect(child, std::make_shared<Recorder>(Recorder::AnswerFn{}, log_lines));
      // The peer stays live: a request after the odd lines is answered.
      Json params = Json::object();
      params["x"] = 1;
      auto r = co_await peer->request("ping", std::move(params));
      EXPECT_TRUE(r.ok());
    }(runtime.executor(), asked));
    const auto text = logs.text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    if (asked) {
      EXPECT_NE(text.find("acp: ignoring non-JSON line from agent: 17 bytes"), std::string::npos) << text;
      EXPECT_NE(text.find("acp: ignoring non-JSON line from agent: 0 bytes"), std::string::npos) << text;
      EXPECT_EQ(text.find("ignoring non-JSON line from agent: 5 bytes"), std::string::npos) << "JSON is not logged";
    } else {
      EXPECT_EQ(text.find("ignoring non-JSON"), std::string::npos) << text;
    }
  }
}

// A legal line whose "id" nests 100,000 deep is refused like a line that is
// not JSON (logged by its length): it is neither answered nor copied, and the
// peer goes on. A line at the cap is still read.
TEST(AcpPeer, LineNestedPastTheCapIsIgnoredAndThePeerGoesOn) {
  LogCapture logs("reda_vovu_zira::acp::proto=debug,info");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string head = R"({"jsonrpc":"2.0","method":"fs/read_text_file","params":{},"id":)";
    Json script = Json::array();
    script.push_back(Json{{"write", head}});
    script.push_back(Json{{"write", "["}, {"times", 100'000}});
    script.push_back(Json{{"write", "]"}, {"times", 100'000}});
    script.push_back(Json{{"write", "}\n"}});
    // 128 levels: the object and 127 arrays in "params".
    script.push_back(Json{{"write", R"({"jsonrpc":"2.0","method":"session/update","params":)"}});
    script.push_back(Json{{"write", "["}, {"times", 127}});
    script.push_back(Json{{"write", "]"}, {"times", 127}});
    script.push_back(Json{{"write", "}\n"}});
    script.push_back(Json{{"answer", 1}});
    // The agent stays until its input ends, so the peer's end can only come from
    // the lines above.
    script.push_back(Json{{"drain", true}});
    auto child = raw_agent(ex, script);
    auto recorder = std::make_shared<Recorder>(Recorder::AnswerFn{}, true);
    auto peer = connect(child, recorder);
    Json params = Json::object();
    params["x"] = 1;
    auto r = co_await peer->request("ping", std::move(params));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    EXPECT_FALSE(peer->ended());
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"notify:session/update"}));
  }(runtime.executor()));
  const auto text = logs.text();
  const std::size_t deep_line = 63 + 2 * 100'000 + 1;  // the head, the brackets and "}"
  EXPECT_NE(text.find(fmt::format("acp: ignoring non-JSON line from agent: {} bytes", deep_line)), std::string::npos)
      << text.substr(0, 2000);
}

TEST(AcpPeer, IncomingLineOfFourMebibytesPassesOneMoreEndsThePeer) {
  const std::size_t limit = 4 * 1024 * 1024;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::size_t max) -> asio::awaitable<void> {
    {
      auto child = raw_agent(ex, Json::array({Json{{"read", 1}}, Json{{"response", 1}, {"bytes", max}}}));
      auto peer = connect(child, std::make_shared<proto::Unhandled>());
      auto r = co_await peer->request("big", Json::object());
      CO_ASSERT(r.ok());
      const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
      EXPECT_EQ(r->get_ref<const std::string&>().size(), max - head.size() - 2);
    }
    {
      auto child = raw_agent(ex, Json::array({Json{{"read", 2}}, Json{{"response", 1}, {"bytes", max + 1}}}));
      auto peer = connect(child, std::make_shared<proto::Unhandled>());
      auto a = peer->begin_request("big", Json::object());
      auto b = peer->begin_request("other", Json::object());
      CO_ASSERT(a.ok() && b.ok());
      auto ra = co_await a->receive();
      auto rb = co_await b->receive();
      CO_ASSERT(!ra.ok() && !rb.ok());
      EXPECT_EQ(ra.error(), "ACP incoming frame size limit exceeded");
      EXPECT_EQ(rb.error(), "ACP incoming frame size limit exceeded");
      EXPECT_EQ(peer->failure(), "ACP incoming frame size limit exceeded");
    }
  }(runtime.executor(), limit));
}

TEST(AcpPeer, OutgoingFrameLimitRefusesOnlyTheOversizedFrame) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"answer":2,"result":"ok"}])"), log.string());
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    const std::size_t max = 4 * 1024 * 1024;
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"x","params":")";
    const std::string fits(max - head.size() - 2, 'p');
    auto exact = peer->begin_request("x", fits);
    CO_ASSERT(exact.ok());
    auto over = peer->begin_request("x", fits + "p");
    CO_ASSERT(!over.ok());
    EXPECT_EQ(over.error(), "ACP frame size limit exceeded");
    EXPECT_FALSE(peer->ended());
    EXPECT_EQ(proto::enqueue(peer->outgoing(), *peer->pending(), std::string(max + 1, ' ')).error(),
              "ACP frame size limit exceeded");
    auto small = peer->begin_request("y", Json::object());
    CO_ASSERT(small.ok());
    EXPECT_EQ(small->id(), 3);  // the refused request used up id 2
    auto r1 = co_await exact->receive();
    auto r3 = co_await small->receive();
    EXPECT_TRUE(r1.ok() && r3.ok());
    auto lines = file_lines(log);
    CO_ASSERT(lines.size() == 2);
    EXPECT_EQ(lines[0].size(), max);
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":3,"method":"y","params":{}})");
  }(runtime.executor(), dir / "in.log"));
}

TEST(AcpPeer, FullOutgoingQueueEndsThePeer) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"hang":true}])"));
    auto peer = connect(child, std::make_shared<proto::Unhandled>(), 60s);
    auto waiting = peer->begin_request("session/new", Json::object());
    CO_ASSERT(waiting.ok());
    const Json big = std::string(256 * 1024, 'b');
    // The writer takes this one and blocks on the full pipe.
    CO_ASSERT(peer->notify("big", big).ok());
    co_await rt::sleep(200ms);
    for (int i = 0; i < 64; ++i) {
      auto s = peer->notify("big", big);
      CO_ASSERT(s.ok());
    }
    auto refused = peer->notify("big", big);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error(), "ACP outgoing queue capacity exceeded");
    auto r = co_await waiting->receive();
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), "ACP outgoing queue capacity exceeded");
    EXPECT_EQ(peer->failure(), "ACP outgoing queue capacity exceeded");
  }(runtime.executor()));
}

TEST(AcpPeer, AgentThatStopsReadingEndsThePeerWithTheWriteTimeout) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"hang":true}])"));
    auto peer = connect(child, std::make_shared<proto::Unhandled>(), 300ms);
    auto waiting = peer->begin_request("session/new", Json::object());
    CO_ASSERT(waiting.ok());
    const auto start = std::chrono::steady_clock::now();
    CO_ASSERT(peer->notify("big", std::string(1024 * 1024, 'b')).ok());
    auto r = co_await waiting->receive();
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), "ACP write timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(peer->failure(), "ACP write timeout");
  }(runtime.executor()));
}

TEST(AcpPeer, SixtyFourPendingRequestsRefuseTheNextUntilOneLeaves) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"drain":true}])"), log.string());
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    std::vector<proto::Response> pending;
    for (int i = 0; i < 64; ++i) {
      auto r = peer->begin_request("session/prompt", Json::object());
      CO_ASSERT(r.ok());
      pending.push_back(std::move(r).value());
    }
    // Let the writer catch up: the queue holds 64 frames.
    bool sent = co_await eventually([&] { return file_lines(log).size() == 64; });
    CO_ASSERT(sent);
    auto refused = peer->begin_request("session/prompt", Json::object());
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error(), "ACP request capacity exceeded");
    EXPECT_FALSE(peer->ended());
    pending.erase(pending.begin());  // abandoning one frees its place
    auto next = peer->begin_request("session/prompt", Json::object());
    if (!next.ok()) ADD_FAILURE() << next.error();
    CO_ASSERT(next.ok());
    EXPECT_EQ(next->id(), 66);
    bool written = co_await eventually([&] { return file_lines(log).size() == 65; });
    EXPECT_TRUE(written);
    auto lines = file_lines(log);
    EXPECT_NE(lines.back().find(R"("id":66,)"), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.find(R"("id":65,)"), std::string::npos) << "the refused request was written";
  }(runtime.executor(), dir / "in.log"));
}

TEST(AcpPeer, TheFirstTextThatEndsThePeerStays) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"drain":true}])"));
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    auto waiting = peer->begin_request("session/prompt", Json::object());
    CO_ASSERT(waiting.ok());
    peer->fail("session/prompt idle timeout; cancellation not acknowledged, ACP agent stopped");
    proto::terminate_with(*peer->pending(), "something else");
    auto r = co_await waiting->receive();
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), "session/prompt idle timeout; cancellation not acknowledged, ACP agent stopped");
    EXPECT_EQ(peer->failure(), r.error());
    EXPECT_EQ(peer->begin_request("x", Json()).error(), r.error());
    EXPECT_EQ(peer->notify("x", Json()).error(), r.error());
    // The connection task let go of the agent's input: the agent reads its
    // end and exits by itself.
    auto status = co_await child.wait_for(30s);
    CO_ASSERT(status.ok() && status->has_value());
    EXPECT_TRUE((*status)->success());
  }(runtime.executor()));
}

TEST(AcpPeer, AbandonedRequestLeavesTheTableAndItsLateResponseIsDropped) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto script = Json::parse(R"([
      {"read": 1}, {"sleep_ms": 100},
      {"json": {"jsonrpc":"2.0","id":1,"result":"late"}},
      {"answer": 1, "result": "two"}, {"drain": true}
    ])");
    auto child = raw_agent(ex, script);
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    {
      auto r = peer->begin_request("first", Json::object());
      CO_ASSERT(r.ok());
    }
    {
      auto lk = proto::lock_pending(*peer->pending());
      EXPECT_TRUE(peer->pending()->requests.empty());
    }
    co_await rt::sleep(150ms);
    auto two = co_await peer->request("second", Json::object());
    CO_ASSERT(two.ok());
    EXPECT_EQ(*two, "two");
    // A caller's own deadline: its text, and the entry leaves the table.
    auto timed = co_await peer->request_within("session/close", Json::object(), 100ms, "session/close timed out");
    CO_ASSERT(!timed.ok());
    EXPECT_EQ(timed.error(), "session/close timed out");
    auto lk = proto::lock_pending(*peer->pending());
    EXPECT_TRUE(peer->pending()->requests.empty());
    EXPECT_FALSE(peer->pending()->ended);
  }(runtime.executor()));
}

// A caller's deadline never reaches past its own request: answered in time,
// its deadline passing later (while another request waits) changes nothing; a
// caller that gives up first takes its entry out of the table, and the answer
// that comes later is dropped without disturbing the next request.
TEST(AcpPeer, DeadlineEndsWithItsRequest) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto script = Json::parse(R"([
      {"answer": 1, "result": "started"}, {"answer": 1, "result": "in time"},
      {"read": 1}, {"sleep_ms": 800}, {"json": {"jsonrpc":"2.0","id":3,"result":"late"}},
      {"answer": 1, "result": "three"}, {"drain": true}
    ])");
    auto child = raw_agent(ex, script);
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    // The agent is up (its start is no part of the deadlines below).
    CO_ASSERT((co_await peer->request("start", Json::object())).ok());
    auto first = co_await peer->request_within("first", Json::object(), 300ms, "first timed out");
    CO_ASSERT(first.ok());
    EXPECT_EQ(*first, "in time");
    // The first deadline passes during this wait; the caller gives up at 600 ms.
    auto gave_up =
        co_await rt::with_timeout(peer->request_within("second", Json::object(), 30s, "second timed out"), 600ms);
    EXPECT_FALSE(gave_up.has_value());
    {
      auto lk = proto::lock_pending(*peer->pending());
      EXPECT_TRUE(peer->pending()->requests.empty());
    }
    auto third = co_await peer->request_within("third", Json::object(), 30s, "third timed out");
    CO_ASSERT(third.ok());
    EXPECT_EQ(*third, "three");
    EXPECT_FALSE(peer->ended());
  }(runtime.executor()));
}

TEST(AcpPeer, AgentExitFailsEveryPendingRequest) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = raw_agent(ex, Json::parse(R"([{"read":2},{"exit":3}])"));
    auto peer = connect(child, std::make_shared<proto::Unhandled>());
    auto a = peer->begin_request("a", Json::object());
    auto b = peer->begin_request("b", Json::object());
    CO_ASSERT(a.ok() && b.ok());
    auto ra = co_await a->receive();
    auto rb = co_await b->receive();
    EXPECT_EQ(ra.error(), kEnded);
    EXPECT_EQ(rb.error(), kEnded);
  }(runtime.executor()));
}

// Records like Recorder, but the notification whose "n" is `bad` throws.
class FailingRecorder : public Recorder {
 public:
  explicit FailingRecorder(int bad) : bad_(bad) {}
  void notify(const std::string& method, Json params) override {
    if (params.value("n", -1) == bad_) throw std::runtime_error("refused");
    Recorder::notify(method, std::move(params));
  }

 private:
  int bad_;
};

// Many frames in one write, more than one read holds, one of them cut across
// two reads: notifications, the agent's requests and a response are dealt
// with in line order, a notification that throws is logged and the rest of
// its run still arrives, and the response completes its request.
TEST(AcpPeer, FramesOfOneReadAreDealtWithInLineOrder) {
  LogCapture logs("reda_vovu_zira::acp::proto=error");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, LogCapture& captured) -> asio::awaitable<void> {
    std::string text;
    std::vector<std::string> expected;
    for (int n = 0; n < 300; ++n) {
      if (n % 40 == 39) {
        text += fmt::format(R"({{"jsonrpc":"2.0","id":"q{}","method":"ask","params":{{"n":{}}}}})", n, n) + "\n";
        expected.push_back("prepare:ask");
        continue;
      }
      if (n == 150) {
        text += R"({"jsonrpc":"2.0","id":1,"result":"answered"})" "\n";
        continue;
      }
      text += fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"n":{},"pad":"{}"}}}})", n,
                          std::string(40, 'p')) + "\n";
      if (n != 77) expected.push_back("notify:session/update");
    }
    Json script = Json::array({Json{{"read", 1}}, Json{{"write", text}}, Json{{"sleep_ms", 2000}}});
    auto child = raw_agent(ex, script);
    auto recorder = std::make_shared<FailingRecorder>(77);
    auto peer = connect(child, recorder);
    auto reply = peer->begin_request("go", Json::object());
    CO_ASSERT(reply.ok());
    auto got = co_await reply->receive();
    CO_ASSERT(got.ok());
    EXPECT_EQ(*got, "answered");
    CO_ASSERT(co_await eventually([&] { return recorder->events().size() == expected.size(); }));
    EXPECT_EQ(recorder->events(), expected);
    // The numbers arrive in line order, the failed one left out.
    std::vector<int> numbers;
    for (const auto& p : recorder->params()) numbers.push_back(p.value("n", -1));
    std::vector<int> want;
    for (int n = 0; n < 300; ++n)
      if (n != 77 && n != 150) want.push_back(n);
    EXPECT_EQ(numbers, want);
    EXPECT_NE(captured.text().find("acp: handling notification session/update failed: refused"), std::string::npos);
    peer->close();
  }(runtime.executor(), logs));
}

// Holding the reader: while a consumer of the events holds it, nothing more
// is read from the agent; released, reading goes on in order.
// Records notifications; the one with "hold": true takes a hold on the reader.
class ReadHoldingHandler : public proto::Incoming {
 public:
  proto::Answer request(const std::string&, Json) override { return Json{{"ok", true}}; }
  void notify(const std::string&, Json params) override {
    std::lock_guard lk(mu_);
    seen_.push_back(params.value("n", 0));
    if (params.value("hold", false)) hold_ = proto::hold_reader();
  }
  std::vector<int> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool holding() const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(hold_);
  }
  void release() {
    proto::ReadHold gone;
    std::lock_guard lk(mu_);
    gone = std::move(hold_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> seen_;
  proto::ReadHold hold_;
};

// The agent answers while the reader is held; released, the answer and the
// notification before it are read in order; closed instead, the connection
// ends at once and fails what waits, hold or not.
TEST(AcpReadHold, AHeldReaderReadsNothingUntilReleasedAndStillEnds) {
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "closed" : "released");
    rt::Runtime runtime(small_runtime());
    runtime.block_on([](asio::any_io_executor ex, bool close) -> asio::awaitable<void> {
      // Outside a connection's frame handling there is nothing to hold.
      EXPECT_FALSE(proto::hold_reader());
      auto script = Json::parse(R"([
        {"write": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":1,\"hold\":true}}\n"},
        {"read": 1},
        {"write": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":2}}\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"done\"}\n"},
        {"read": 1}
      ])");
      auto child = raw_agent(ex, script);
      auto handler = std::make_shared<ReadHoldingHandler>();
      auto peer = connect(child, handler);
      CO_ASSERT(co_await eventually([&] { return handler->holding(); }));
      auto reply = peer->begin_request("go", Json::object());
      CO_ASSERT(reply.ok());
      if (close) {
        peer->close();
        auto got = co_await reply->receive();
        CO_ASSERT(!got.ok());
        EXPECT_EQ(got.error(), kEnded);
        (void)co_await peer->task().join();
        EXPECT_EQ(handler->seen(), std::vector<int>{1});
        handler->release();  // after its connection, harmlessly
        co_return;
      }
      // The agent has answered, but a held reader reads none of it.
      co_await rt::sleep(300ms);
      EXPECT_EQ(handler->seen(), std::vector<int>{1});
      EXPECT_FALSE(reply->try_take().has_value());
      handler->release();
      auto got = co_await reply->receive();
      CO_ASSERT(got.ok());
      EXPECT_EQ(*got, "done");
      EXPECT_EQ(handler->seen(), (std::vector<int>{1, 2}));
      peer->close();
    }(runtime.executor(), close_instead));
  }
}

}  // namespace

}  // namespace peer_test
