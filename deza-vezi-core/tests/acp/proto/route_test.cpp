// Requests of the agent's own: the handler's `prepare` in line order, the 16
// callback places, reply frames with the request's id, and the replies' limits.
#include "acp/proto/route.hpp"

#include <stdexcept>
#include <string_view>

#include "../acp_test.hpp"

namespace route_test {

namespace {

using namespace acp_test;

// Builds one script entry for the raw agent: a JSON-RPC 2.0 request with the given id, method and
// params, wrapped under the "json" key in the same form as the literal entries in the first test.
Json request_line(const Json& id, const std::string& method, const Json& params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = method;
  out["params"] = params;
  return Json{{"json", out}};
}

TEST(AcpRoute, PrepareRunsInLineOrderAndRepliesCarryTheRequestId) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    // The script holds three requests and one notification. Only the three requests carry an id,
    // so the agent reads three reply lines. The permission request has no "params" key, and the
    // ids are a string, zero and a negative number.
    auto script = Json::parse(R"([
      {"json": {"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{"path":"/x"}}},
      {"json": {"jsonrpc":"2.0","method":"session/update","params":{"u":1}}},
      {"json": {"jsonrpc":"2.0","id":0,"method":"session/request_permission"}},
      {"json": {"jsonrpc":"2.0","id":-5,"method":"terminal/create","params":{}}},
      {"read": 3}
    ])");
    auto child = raw_agent(ex, script, log.string());
    // Unknown methods get method_not_found, so "terminal/create" is answered with error -32601
    // rather than a result.
    auto recorder = std::make_shared<Recorder>([](const std::string& method, const Json&) -> proto::Answer {
      if (method == "fs/read_text_file") return Json{{"content", "hello"}};
      if (method == "session/request_permission") return Json::parse(R"({"outcome":{"outcome":"cancelled"}})");
      return proto::ProtocolError::method_not_found();
    });
    auto peer = connect(child, recorder);
    // Three log lines means every request has been answered. The notification never produces a
    // reply, so a fourth line would mean one was sent for it.
    bool answered = co_await eventually([&] { return file_lines(log).size() == 3; });
    CO_ASSERT(answered);
    // The handler must see `prepare` and `notify` calls in the order the lines arrived, with the
    // notification between the requests, not after them.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"prepare:fs/read_text_file", "notify:session/update",
                                                            "prepare:session/request_permission",
                                                            "prepare:terminal/create"}));
    // Index 2 is the third recorded call: the read, then the update, then this permission request,
    // whose line had no params.
    EXPECT_TRUE(recorder->params()[2].is_null()) << "a request without params is prepared with null";
    // Replies may come back in any order, so they are keyed by the id's JSON text. The string id
    // dumps with its quotes as "\"abc\"", while 0 and -5 dump as "0" and "-5".
    std::map<std::string, std::string> by_id;
    for (const auto& line : file_lines(log)) by_id[Json::parse(line)["id"].dump()] = line;
    // Each id comes back exactly as sent, in the same JSON type. A string stays a string, and zero
    // and negative numbers stay numbers.
    EXPECT_EQ(by_id[R"("abc")"], R"({"jsonrpc":"2.0","id":"abc","result":{"content":"hello"}})");
    EXPECT_EQ(by_id["0"], R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"cancelled"}}})");
    EXPECT_EQ(by_id["-5"], R"({"jsonrpc":"2.0","id":-5,"error":{"code":-32601,"message":"Method not found"}})");
  }(runtime.executor(), dir / "replies.log"));
}

TEST(AcpRoute, SeventeenthRequestInProgressIsRefusedWithoutPreparingIt) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  auto gate = std::make_shared<Gate>();
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log,
                      std::shared_ptr<Gate> g) -> asio::awaitable<void> {
    // Seventeen requests with ids 1 to 17 arrive before any reply. Each carries n equal to its id,
    // so the recorded params show which request was prepared.
    Json script = Json::array();
    for (int i = 1; i <= 17; ++i) script.push_back(request_line(i, "slow", Json{{"n", i}}));
    script.push_back(Json{{"read", 1}});  // the refusal
    script.push_back(Json{{"read", 1}});  // the reply the test lets through
    // Request 18 follows only after the refusal and one real reply have been read, so by then one
    // of the 16 places has been freed.
    script.push_back(request_line(18, "slow", Json{{"n", 18}}));
    // The last sixteen replies are the 15 jobs still held from the first batch plus request 18.
    // That gives 1 + 1 + 16 = 18 log lines in all.
    script.push_back(Json{{"read", 16}});
    auto child = raw_agent(ex, script, log.string());
    // Every job blocks on the gate, so all 16 accepted requests stay in progress until the test
    // releases them.
    auto recorder = std::make_shared<Recorder>([g](const std::string&, const Json& params) -> proto::Answer {
      g->wait();
      return Json{{"n", params["n"]}};
    });
    auto peer = connect(child, recorder);
    // With every job blocked, the only line that can reach the log first is the refusal of request
    // 17.
    bool refused = co_await eventually([&] { return file_lines(log).size() == 1; });
    CO_ASSERT(refused);
    EXPECT_EQ(file_lines(log)[0],
              R"({"jsonrpc":"2.0","id":17,"error":{"code":-32603,"message":"Internal error","data":{"reason":"ACP callback capacity exceeded"}}})");
    // The refused request is never handed to `prepare`, so the count stays at 16 and not 17.
    EXPECT_EQ(recorder->count("prepare:slow"), 16u);
    // The test waits until all 16 jobs are parked in the gate, so that `let_one` below releases
    // exactly one of them.
    bool all_waiting = co_await eventually([&] { return g->waiting() == 16; });
    EXPECT_TRUE(all_waiting);
    // Releasing one job sends one reply. The agent then writes request 18, which takes the freed
    // place and is prepared as the 17th call.
    g->let_one();
    bool prepared = co_await eventually([&] { return recorder->count("prepare:slow") == 17; });
    CO_ASSERT(prepared);
    EXPECT_EQ(recorder->params().back()["n"], 18);
    // Opening the gate lets the 16 remaining jobs finish. The expected total is the refusal plus
    // 17 replies, which is 18 lines.
    g->open();
    bool done = co_await eventually([&] { return file_lines(log).size() == 18; });
    EXPECT_TRUE(done);
    // The peer may report that the agent process ended once its script is done. Any other failure
    // makes the test fail.
    EXPECT_FALSE(peer->failure().has_value() && *peer->failure() != "the ACP agent process ended");
  }(runtime.executor(), dir / "replies.log", gate));
}

TEST(AcpRoute, RepliesGoOutInTheOrderTheirJobsFinish) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  auto gate = std::make_shared<Gate>();
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log,
                      std::shared_ptr<Gate> g) -> asio::awaitable<void> {
    // Request 1 ("slow") arrives before request 2 ("fast"). The agent reads two replies.
    Json script = Json::array({request_line(1, "slow", Json::object()), request_line(2, "fast", Json::object()),
                               Json{{"read", 2}}});
    auto child = raw_agent(ex, script, log.string());
    auto recorder = std::make_shared<Recorder>([g](const std::string& method, const Json&) -> proto::Answer {
      // Only the slow job waits on the gate. The fast job answers at once with its own method name
      // as the result.
      if (method == "slow") g->wait();
      return Json(method);
    });
    auto peer = connect(child, recorder);
    // The first log line appears while the slow job is still blocked, so that line has to be the
    // fast reply.
    bool first = co_await eventually([&] { return file_lines(log).size() == 1; });
    CO_ASSERT(first);
    g->open();
    bool both = co_await eventually([&] { return file_lines(log).size() == 2; });
    CO_ASSERT(both);
    auto lines = file_lines(log);
    // Replies follow the order in which jobs finish, not the order of the requests. Id 2 comes
    // first, then id 1.
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
  }(runtime.executor(), dir / "replies.log", gate));
}

TEST(AcpRoute, OversizedRepliesAndFailedJobsBecomeErrorsAndTheConnectionStays) {
  testkit::TempDir dir;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex, std::filesystem::path log) -> asio::awaitable<void> {
    // Three requests test the frame limit at the exact size, one byte over, and a throwing job.
    // The final entry answers the host's later ping with "still up".
    Json script = Json::array({request_line(1, "exact", Json::object()), request_line(2, "huge", Json::object()),
                               request_line(3, "throw", Json::object()), Json{{"read", 3}},
                               Json{{"answer", 1}, {"result", "still up"}}});
    auto child = raw_agent(ex, script, log.string());
    // The limit is 4 MiB, which is 4194304 bytes.
    constexpr std::size_t max = 4 * 1024 * 1024;
    // The reply frame with an empty result string is 36 bytes. So fits = 4194304 - 36 = 4194268
    // characters of 'r' make the "exact" reply frame exactly max bytes long. None of these
    // characters needs escaping.
    constexpr std::size_t fits = max - std::string_view(R"({"jsonrpc":"2.0","id":1,"result":""})").size();
    auto recorder = std::make_shared<Recorder>([](const std::string& method, const Json&) -> proto::Answer {
      if (method == "exact") return Json(std::string(fits, 'r'));
      if (method == "huge") return Json(std::string(fits + 1, 'r'));
      // Any other method, which here is only "throw", throws. Its exception text has to show up in
      // the error reason.
      throw std::runtime_error("boom");
    });
    auto peer = connect(child, recorder);
    // The wait is allowed 30 s because two frames of about 4 MiB have to be built and written.
    bool answered = co_await eventually([&] { return file_lines(log).size() == 3; }, 30s);
    CO_ASSERT(answered);
    std::map<std::int64_t, std::string> by_id;
    for (const auto& line : file_lines(log)) by_id[Json::parse(line)["id"].get<std::int64_t>()] = line;
    // A frame of exactly max bytes is still sent in full, so the limit allows that length.
    EXPECT_EQ(by_id[1].size(), max);
    EXPECT_EQ(by_id[2],
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error","data":{"reason":"ACP callback response frame size limit exceeded"}}})");
    auto failed = Json::parse(by_id[3]);
    EXPECT_EQ(failed["error"]["code"], -32603);
    EXPECT_EQ(failed["error"]["data"]["reason"], "ACP callback failed: task threw an exception: boom");
    // The host can still make requests after both errors, which shows the connection was not
    // closed.
    auto still = co_await peer->request("ping", Json::object());
    CO_ASSERT(still.ok());
    EXPECT_EQ(*still, "still up");
  }(runtime.executor(), dir / "replies.log"));
}

}  // namespace

}  // namespace route_test
