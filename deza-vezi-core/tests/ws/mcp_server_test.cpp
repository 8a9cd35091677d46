// The node's MCP server end to end: the local test service sends "mcp" frames
// over a real presence link, the request table and method router answer them,
// and tool and resource traffic reaches the real everything server and the raw
// fake server started through the server registry.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../mcp/mcp_testing.hpp"
#include "logs.hpp"
#include "mcp/operations.hpp"
#include "mcp/registry.hpp"
#include "testkit/service.hpp"
#include "ws/client/router.hpp"
#include "ws/frame.hpp"
#include "ws/mcp_requests.hpp"
#include "ws/radi_mcp/handle.hpp"
#include "ws/radi_mcp/tools_call.hpp"
#include "ws/radi_mcp/tools_list.hpp"
#include "ws/slot.hpp"
#include "ws/ws_test_support.hpp"

namespace mcp_server_test {

namespace {

namespace dv = reda_vovu_zira;
namespace ws = dv::ws;
namespace mcp = dv::mcp;
namespace rt = dv::rt;
namespace asio = boost::asio;
using dv::json::Json;
using testkit::Frame;
using testkit::Service;
using namespace std::chrono_literals;

class McpServer : public ::testing::Test {
 protected:
  explicit McpServer(ws::mcp_requests::Limits limits = {}) {
    auto l = mcp_testing::short_limits();
    l.call = 60s;  // calls of "hang" stay in flight until the servers stop
    mcp::set_limits(l);
    ws::mcp_requests::install(runtime.executor(), limits);
    link = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths(dir.path()), events},
                       svc.ws_url() + "?client_type=radi", "test-token");
    auto c = svc.wait_connection(0);
    EXPECT_TRUE(c.has_value()) << "the link did not connect";
    if (c) conn = c->id;
  }
  ~McpServer() override {
    runtime.block_on(mcp::shutdown_all());
    (void)ws::close();
    EXPECT_TRUE(runtime.block_on(rt::with_timeout(link.join(), 120s)).has_value());
    ws::client::handlers::clear_all();
  }

  void start_servers(std::vector<mcp::McpServerConfig> entries) {
    EXPECT_TRUE(runtime.block_on(mcp::sync_servers(std::move(entries), "deza-vezi-test")).ok());
  }

  void send(const Json& payload) {
    Json f = Json::object();
    f["type"] = "mcp";
    f["payload"] = payload;
    ASSERT_TRUE(svc.send_json(conn, f));
  }
  static Json request(const Json& id, std::string method, std::optional<Json> params = std::nullopt) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["method"] = std::move(method);
    if (params) r["params"] = std::move(*params);
    return r;
  }
  // The payload of the reply carrying `id`; null when none came in time.
  Json reply(const Json& id, std::size_t from = 0, std::chrono::milliseconds limit = 120s) {
    auto f = svc.wait_frame(
        [&](const Frame& fr) {
          if (!fr.is_action("mcp")) return false;
          auto j = fr.json();
          return j && (*j)["payload"].contains("id") && (*j)["payload"]["id"] == id;
        },
        from, limit);
    if (!f) return nullptr;
    auto j = *f->json();
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j.begin().key(), "action");
    return j["payload"];
  }
  Json call(const Json& id, std::string method, std::optional<Json> params = std::nullopt,
            std::chrono::milliseconds limit = 120s) {
    std::size_t from = svc.frames().size();
    send(request(id, std::move(method), std::move(params)));
    return reply(id, from, limit);
  }
  std::vector<Json> mcp_replies() {
    std::vector<Json> out;
    for (auto& f : svc.frames())
      if (f.is_action("mcp")) out.push_back((*f.json())["payload"]);
    return out;
  }
  std::vector<Json> tool_records() { return dv::logs::recent(dv::host::Paths(dir.path()), 100, "tool"); }

  static Json ok(const Json& id, Json result) {
    Json r = Json::parse(R"({"jsonrpc":"2.0","id":null,"result":null})");
    r["id"] = id;
    r["result"] = std::move(result);
    return r;
  }
  static Json err(const Json& id, int code, const std::string& text) {
    Json r = Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":0,"message":""}})");
    r["id"] = id;
    r["error"]["code"] = code;
    r["error"]["message"] = text;
    return r;
  }

  rt::Runtime runtime{ws_test::small_runtime()};
  testkit::TempDir dir;
  Service svc;
  std::shared_ptr<ws_test::RecordingEvents> events = std::make_shared<ws_test::RecordingEvents>();
  rt::Task link;
  std::uint64_t conn = 0;
};

TEST(McpRequestKey, AdmissibleIds) {
  using ws::mcp_requests::request_key;
  struct Case {
    Json id;
    std::optional<std::string> key;
  } cases[] = {
      {5, "5"},
      {-7, "-7"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"5", "\"5\""},
      {"a\"b", "\"a\\\"b\""},
      {std::string(256, 'x'), "\"" + std::string(256, 'x') + "\""},
      {std::string(257, 'x'), std::nullopt},
      {1.5, std::nullopt},
      {Json::parse("1e3"), std::nullopt},
      {Json::parse("5.0"), std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_key(c.id), c.key) << c.id.dump();
}

// Replies that need no local server, and every message that gets none.
TEST_F(McpServer, RouterAnswersAndSilences) {
  struct Case {
    Json payload;
    std::optional<Json> answer;  // none: never answered
  };
  auto init_params = Json::parse(R"({"protocolVersion":"2024-11-05"})");
  auto init = [](const Json& id, const std::string& version) {
    Json r = Json::parse(R"({"protocolVersion":"","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"zolt-desktop","version":"0.30.1"}})");
    r["protocolVersion"] = version;
    return ok(id, r);
  };
  std::vector<Case> cases = {
      {request(1, "ping"), ok(1, Json::object())},
      {request("p", "ping"), ok("p", Json::object())},
      {request(2, "Ping"), err(2, -32601, "Method not found: Ping")},
      {request(3, "prompts/list"), err(3, -32601, "Method not found: prompts/list")},
      {request(4, "resources/templates/list"), err(4, -32601, "Method not found: resources/templates/list")},
      {request(5, "logging/setLevel"), err(5, -32601, "Method not found: logging/setLevel")},
      {Json{{"jsonrpc", "2.0"}, {"id", 6}}, err(6, -32601, "Method not found: ")},
      {Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", 12}}, err(7, -32601, "Method not found: ")},
      {request(8, "initialize", init_params), init(8, "2024-11-05")},
      {request(9, "initialize"), init(9, "2025-06-18")},
      {request(10, "initialize", Json{{"protocolVersion", 1}}), init(10, "2025-06-18")},
      {request(11, "initialize", Json::array()), init(11, "2025-06-18")},
      {request(12, "initialize", Json{{"protocolVersion", ""}}), init(12, "")},
      {request(std::string(256, 'k'), "ping"), ok(std::string(256, 'k'), Json::object())},
      {request(std::string(300, 'k'), "ping"), std::nullopt},
      {request(1.5, "ping"), std::nullopt},
      {request(true, "ping"), std::nullopt},
      {request(nullptr, "ping"), std::nullopt},
      {request(Json::array({1}), "ping"), std::nullopt},
      {request(Json::object(), "ping"), std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"id", 40}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}}, std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}, std::nullopt},
      {Json::array({request(41, "ping")}), std::nullopt},
      {nullptr, std::nullopt},
  };
  // A frame without "payload" at all.
  ASSERT_TRUE(svc.send_text(conn, R"({"type":"mcp"})"));
  std::size_t answered = 0;
  for (auto& c : cases) {
    send(c.payload);
    if (c.answer) ++answered;
  }
  for (auto& c : cases) {
    if (!c.answer) continue;
    EXPECT_EQ(reply((*c.answer)["id"]), *c.answer) << c.payload.dump();
  }
  // A last request behind all the others: nothing silent answered meanwhile.
  EXPECT_EQ(call("last", "ping"), ok("last", Json::object()));
  EXPECT_EQ(mcp_replies().size(), answered + 1);
  // The exact bytes of one reply frame.
  auto f = svc.wait_frame([](const Frame& fr) { return fr.is_action("mcp") && fr.data.find("\"p\"") != std::string::npos; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"p","result":{}}})");
  EXPECT_TRUE(events->events().empty());
}

class McpServerSmallTable : public McpServer {
 protected:
  McpServerSmallTable() : McpServer(ws::mcp_requests::Limits{.max_in_flight = 3}) {}
};

// In-flight limit, duplicate ids, ids 5 and "5", cancellation and re-admission.
TEST_F(McpServerSmallTable, LimitDuplicatesAndCancellation) {
  start_servers({mcp_testing::node_entry("fk", {mcp_testing::fake_server()})});
  auto hang = Json{{"name", "hang"}};
  EXPECT_EQ(call(0, "tools/list")["result"]["tools"].size(), 3u);  // routes "hang"

  send(request(5, "tools/call", hang));
  send(request("5", "tools/call", hang));
  send(request(7, "tools/call", hang));
  // Full: a duplicate is dropped silently, a new id is refused at once.
  send(request(7, "ping"));
  EXPECT_EQ(call(8, "ping"), err(8, -32000, "too many active MCP requests"));

  // Cancelling 5 stops only the number 5; its place frees at the next frame.
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}});
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}});
  Json answer = nullptr;
  for (int i = 0; i < 200 && answer.is_null(); ++i) {
    answer = call(100 + i, "ping");
    if (answer.contains("error")) answer = nullptr, std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answer.contains("result")) << "the cancelled request kept its place";

  // Stopping the server ends the other two hanging calls with error results.
  runtime.block_on(mcp::shutdown_all());
  for (const Json& id : {Json("5"), Json(7)}) {
    auto r = reply(id);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["isError"], true);
  }
  // Once answered and reaped, 7 is admitted again.
  (void)call(200, "ping");
  EXPECT_EQ(call(7, "ping"), ok(7, Json::object()));

  std::size_t replies_to_5 = 0, pings_7 = 0;
  for (auto& p : mcp_replies()) {
    if (p["id"] == 5) ++replies_to_5;
    if (p["id"] == 7 && p.contains("result") && p["result"] == Json::object()) ++pings_7;
  }
  EXPECT_EQ(replies_to_5, 0u);
  EXPECT_EQ(pings_7, 1u);
  // Records: the two ended calls, none for the cancelled one.
  auto records = tool_records();
  EXPECT_EQ(records.size(), 2u);
}

class McpServerTableOfOne : public McpServer {
 protected:
  McpServerTableOfOne() : McpServer(ws::mcp_requests::Limits{.max_in_flight = 1}) {}
};

// A request is over once its answer is on its way: the service may send the
// next one, with the same id or another, the moment the answer arrives.
TEST_F(McpServerTableOfOne, BackToBackRequestsAreNeverRefused) {
  start_servers({mcp_testing::node_entry("fk", {mcp_testing::fake_server()})});
  EXPECT_EQ(call(0, "tools/list")["result"]["tools"].size(), 3u);
  const Json nope{{"name", "nope"}};
  for (int i = 1; i <= 60; ++i) {
    // Alternately a fresh id and the id just answered; pings and tool calls.
    const Json id = i % 2 == 0 ? Json(i - 1) : Json(i);
    Json answer = i % 3 == 0 ? call(id, "tools/call", nope) : call(id, "ping");
    ASSERT_TRUE(answer.contains("result")) << "request " << i << ": " << answer.dump();
  }
}

// Curation, routing, calls with their records, error results and resources.
TEST_F(McpServer, ToolsAndResourcesThroughLocalServers) {
  auto ev = mcp_testing::node_entry("ev", {mcp_testing::everything()});
  ev.tools = std::vector<std::string>{"echo", "get-sum"};
  ev.tags = std::vector<std::string>{"demo", "math"};
  auto fk = mcp_testing::node_entry("fk", {mcp_testing::fake_server()});
  auto none = mcp_testing::node_entry("none", {mcp_testing::fake_server()});
  none.tools = std::vector<std::string>{};
  start_servers({ev, fk, none});

  auto listed = call(1, "tools/list", Json{{"cursor", "x"}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_FALSE(listed["result"].contains("nextCursor"));
  std::map<std::string, int> count;
  for (auto& t : listed["result"]["tools"]) {
    std::string name = t["name"];
    ++count[name];
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    if (name == "echo" || name == "get-sum") {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "tags"}));
      EXPECT_EQ(t["tags"], Json::array({"demo", "math"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    }
  }
  EXPECT_EQ(count, (std::map<std::string, int>{{"echo", 1}, {"get-sum", 1}, {"record", 1}, {"ask", 1}, {"hang", 1}}));

  // The exact answer of a call, and an error result passed through.
  EXPECT_EQ(call(2, "tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}}),
            ok(2, Json::parse(R"({"content":[{"type":"text","text":"Echo: hi"}],"isError":false})")));
  auto bad = call(3, "tools/call", Json{{"name", "echo"}, {"arguments", {{"message", 5}}}});
  ASSERT_TRUE(bad.contains("result"));
  EXPECT_EQ(bad["result"]["isError"], true);

  // Arguments: missing gives {}, an array gives none at all.
  (void)call(4, "tools/call", Json{{"name", "record"}});
  (void)call(5, "tools/call", Json{{"name", "record"}, {"arguments", Json::array({1})}});
  auto seen = call(6, "tools/call", Json{{"name", "record"}});
  auto lines = Json::parse(seen["result"]["content"][0]["text"].get<std::string>());
  std::vector<Json> calls;
  for (auto& l : lines) {
    auto m = Json::parse(l.get<std::string>());
    if (m["method"] == "tools/call") calls.push_back(m["params"]);
  }
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], Json::parse(R"({"name":"record","arguments":{}})"));
  EXPECT_EQ(calls[1], Json::parse(R"({"name":"record"})"));

  // Refusals and misses, each an error result.
  struct Refusal {
    Json params;
    std::string text;
  } refusals[] = {
      {Json{{"name", "hang"}, {"arguments", {{"a", Json::array({"x", "secret://k/f"})}}}},
       "secret references require the authenticated HTTP or protected browser executor"},
      {Json{{"name", "hang"}, {"arguments", {{"secret://k/f", 1}}}}, "secret references are not ordinary tool arguments"},
      {Json{{"name", "get-tiny-image"}}, "unknown tool: get-tiny-image"},
      {Json{{"name", 5}}, "unknown tool: "},
      {Json::array(), "unknown tool: "},
      {Json{{"name", "screenshot"}}, "the screenshot tool is not enabled on this machine"},
  };
  int id = 10;
  for (auto& r : refusals) {
    EXPECT_EQ(call(id, "tools/call", r.params), ok(id, ws::radi_mcp::error_result(r.text))) << r.params.dump();
    ++id;
  }

  // The records, in call order, with their keys in order.
  auto records = tool_records();
  ASSERT_EQ(records.size(), 11u);
  std::vector<std::string> tools, errors;
  for (auto& rec : records) {
    auto& e = rec["entry"];
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(e["durationMs"].is_number_unsigned());
    if (e["status"] == "ok") {
      EXPECT_EQ(keys, (std::vector<std::string>{"tool", "durationMs", "status"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"tool", "durationMs", "status", "error"}));
      errors.push_back(e["error"]);
    }
    tools.push_back(e["tool"]);
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"echo", "echo", "record", "record", "record", "hang", "hang",
                                             "get-tiny-image", "", "", "screenshot"}));
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_EQ(errors[1], "secret references require the authenticated HTTP or protected browser executor");
  EXPECT_EQ(errors[3], "unknown tool");
  EXPECT_EQ(errors[4], "unknown tool");
  EXPECT_EQ(errors[5], "unknown tool");
  EXPECT_EQ(errors[0], bad["result"]["content"][0]["text"].get<std::string>());

  // Resources: the flat list, the exact entries and reads.
  auto resources = call(30, "resources/list");
  Json fake_entries = Json::array();
  for (auto& r : resources["result"]["resources"])
    if (r["uri"].get<std::string>().starts_with("fake://")) fake_entries.push_back(r);
  // Both fake servers list the same two uris.
  EXPECT_EQ(fake_entries, Json::parse(R"([{"uri":"fake://one","name":"one","title":"One","mimeType":"text/plain"},{"uri":"fake://two","name":"two"},{"uri":"fake://one","name":"one","title":"One","mimeType":"text/plain"},{"uri":"fake://two","name":"two"}])"));
  EXPECT_EQ(call(31, "resources/read"), err(31, -32002, "unknown resource: "));
  EXPECT_EQ(call(32, "resources/read", Json{{"uri", "nope://x"}}), err(32, -32002, "unknown resource: nope://x"));
  std::string ev_uri;
  for (auto& r : resources["result"]["resources"])
    if (!r["uri"].get<std::string>().starts_with("fake://") && ev_uri.empty()) ev_uri = r["uri"];
  ASSERT_FALSE(ev_uri.empty());
  auto read = call(33, "resources/read", Json{{"uri", ev_uri}});
  ASSERT_TRUE(read.contains("result")) << read.dump();
  EXPECT_EQ(read["result"]["contents"][0]["uri"], ev_uri);
}

// Built-in names are never routed to a local server, malformed error flags are
// not a success, and a result too large for one frame is recorded as the
// error the service got.
TEST_F(McpServer, ReservedNamesOddFlagsAndOversizedResults) {
  ws::radi_mcp::set_secret_tools(nullptr);
  start_servers({mcp_testing::node_entry("fk", {mcp_testing::fake_server(), "odd-tools"})});
  auto listed = call(1, "tools/list");
  std::set<std::string> names;
  for (auto& t : listed["result"]["tools"]) names.insert(t["name"].get<std::string>());
  EXPECT_TRUE(names.contains("secrets_list")) << listed.dump();  // listed, as a local tool

  namespace rm = ws::radi_mcp;
  const std::string absent(rm::kSecretToolsAbsent);
  int id = 10;
  for (const char* name : {"secrets_list", "secret_http_request", "secret_browser"}) {
    EXPECT_EQ(call(id, "tools/call", Json{{"name", name}}), ok(id, rm::error_result(absent))) << name;
    ++id;
  }
  EXPECT_EQ(call(20, "tools/call", Json{{"name", "odd-flag"}}), ok(20, rm::error_result("invalid MCP tool result")));
  EXPECT_EQ(call(21, "tools/call", Json{{"name", "null-flag"}}),
            ok(21, Json::parse(R"({"content":[{"type":"text","text":"null flag"}],"isError":false})")));
  const std::size_t over = (std::size_t{8} << 20) + 1;
  // Eight megabytes through the unoptimised test build take a while on a busy machine.
  EXPECT_EQ(call(22, "tools/call", Json{{"name", "large"}, {"arguments", {{"bytes", over}}}}, 60s),
            ok(22, rm::error_result(rm::kOversized)));
  // A result well within the limit passes whole.
  auto fits = call(23, "tools/call", Json{{"name", "large"}, {"arguments", {{"bytes", 1000}}}});
  EXPECT_EQ(fits["result"]["isError"], false);

  // The local server never saw a call of a built-in name.
  auto seen = call(30, "tools/call", Json{{"name", "record"}});
  const std::string lines = seen["result"]["content"][0]["text"];
  EXPECT_EQ(lines.find("\\\"secret"), std::string::npos) << lines;
  EXPECT_NE(lines.find("odd-flag"), std::string::npos) << lines;

  auto records = tool_records();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& rec : records) {
    const Json& e = rec["entry"];
    got.emplace_back(e["tool"], e["status"] == "ok" ? "ok" : e["error"].get<std::string>());
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"secrets_list", absent},       {"secret_http_request", absent},
      {"secret_browser", absent},     {"odd-flag", "invalid MCP tool result"},
      {"null-flag", "ok"},            {"large", std::string(rm::kOversized)},
      {"large", "ok"},                {"record", "ok"},
  };
  EXPECT_EQ(got, want);
  // The host hears the same outcome as the record.
  auto notices = events->tool_calls();
  ASSERT_EQ(notices.size(), want.size());
  EXPECT_EQ(notices[5]["status"], "error");
  EXPECT_EQ(notices[5]["error"], rm::kOversized);
}

// A frame nested far beyond the cap is refused like text that is not JSON:
// the node neither crashes nor answers it, and the link goes on serving.
TEST_F(McpServer, DeeplyNestedFrameIsIgnoredAndTheLinkStays) {
  const std::size_t depth = 150'000;
  std::string deep = R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"deep","method":"ping","params":)";
  deep.append(depth, '[');
  deep.append(depth, ']');
  deep += "}}";
  ASSERT_TRUE(svc.send_text(conn, deep));
  // At the cap exactly a frame still passes: 2 levels of envelope, 126 of params.
  std::string at_cap = R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"cap","method":"ping","params":)";
  at_cap.append(126, '[');
  at_cap.append(126, ']');
  at_cap += "}}";
  std::string past_cap = R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"past","method":"ping","params":)";
  past_cap.append(127, '[');
  past_cap.append(127, ']');
  past_cap += "}}";
  ASSERT_TRUE(svc.send_text(conn, past_cap));
  ASSERT_TRUE(svc.send_text(conn, at_cap));
  EXPECT_EQ(reply("cap"), ok("cap", Json::object()));
  EXPECT_EQ(call("after", "ping"), ok("after", Json::object()));
  for (const auto& p : mcp_replies()) {
    EXPECT_NE(p["id"], "deep");
    EXPECT_NE(p["id"], "past");
  }
  EXPECT_TRUE(events->events().empty());
}

// A reply over the frame limit becomes a small error and the link stays up.
TEST(McpReplyLimit, OversizedRepliesBecomeSmallErrors) {
  Json big = Json::object();
  big["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(2000, 'x')}}});
  big["isError"] = false;
  Json response = Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", big}};
  namespace rm = ws::radi_mcp;
  EXPECT_EQ(rm::bounded_reply("tools/call", response, 100000), rm::reply_text(response));
  EXPECT_EQ(rm::bounded_reply("tools/call", response, 1000),
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"tool result exceeds the socket frame limit"}],"isError":true}}})");
  EXPECT_EQ(rm::bounded_reply("resources/read", response, 1000),
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"tool result exceeds the socket frame limit"}}})");
}

// The reply of a tool call, written from its parts, is the frame's compact text.
TEST(McpReplyLimit, SuccessReplyTextIsTheFramesCompactText) {
  namespace rm = ws::radi_mcp;
  const Json content = Json::array({Json{{"type", "text"}, {"text", "Echo: \"p\u00e9\"\n\x01"}}});
  const std::vector<std::pair<Json, Json>> cases = {
      {4, Json{{"content", content}, {"isError", false}}},
      {"req-1", Json::object()},
      {-7, Json{{"n", 0.5}, {"big", 18446744073709551615ull}, {"bad", std::string("\xff")}}},
      {Json::array({1}), nullptr},
  };
  for (const auto& [id, result] : cases)
    EXPECT_EQ(rm::success_reply_text(id, result),
              rm::reply_text(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}))
        << id.dump();
}

// Advertisement as a pure function: curation, clashes and the secret tools.
TEST(McpAdvertise, CurationClashesAndSecretTools) {
  std::vector<mcp::McpToolInfo> tools = {
      {"a", "x", "from a", Json{{"type", "object"}}},
      {"b", "x", "", Json::object()},
      {"b", "y", "only b", Json::object()},
      {"c", "z", "gone", Json::object()},
  };
  std::unordered_map<std::string, mcp::Curation> curation = {
      {"b", mcp::Curation{{}, std::nullopt}},
      {"c", mcp::Curation{{"t"}, std::vector<std::string>{}}},
  };
  auto [entries, routes] = ws::radi_mcp::advertise(tools, curation, true);
  EXPECT_EQ(routes, (ws::radi_mcp::RoutingMap{{"x", "b"}, {"y", "b"}}));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].dump(), R"({"name":"x","description":"from a","inputSchema":{"type":"object"}})");
  EXPECT_EQ(entries[1].dump(), R"({"name":"x","description":"","inputSchema":{}})");
  EXPECT_EQ(entries[3]["name"], "secrets_list");
  EXPECT_EQ(entries[2].dump(), R"({"name":"y","description":"only b","inputSchema":{}})");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "x", "y", "secrets_list", "secret_http_request", "secret_browser"}));
  EXPECT_EQ(entries[3]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(entries[4]["inputSchema"].dump(),
            R"({"type":"object","additionalProperties":false,"required":["reference","url"],"properties":{"reference":{"type":"string"},"url":{"type":"string"},"method":{"type":"string","default":"GET"},"headers":{"type":"object","additionalProperties":{"type":"string"}},"body":{"type":"string","description":"Optional UTF-8 request body, up to 64 KiB"}}})");
  EXPECT_EQ(entries[5]["inputSchema"].dump(),
            R"({"type":"object","additionalProperties":false,"required":["reference"],"properties":{"reference":{"type":"string"},"operation":{"type":"string","enum":["login","action","status","close"],"default":"login"},"action":{"type":"string"}}})");
  auto [without, _] = ws::radi_mcp::advertise(tools, curation, false);
  EXPECT_EQ(without.size(), 3u);
}

}  // namespace

namespace {

// A dropped link aborts its requests: none is answered on the next link and
// none leaves a "tool" record; the new link starts with an empty table.
TEST_F(McpServer, DroppedLinkAbandonsItsRequests) {
  start_servers({mcp_testing::node_entry("fk", {mcp_testing::fake_server()})});
  EXPECT_EQ(call(0, "tools/list")["result"]["tools"].size(), 3u);
  send(request(1, "tools/call", Json{{"name", "hang"}}));
  send(request(2, "tools/call", Json{{"name", "hang"}}));
  EXPECT_EQ(call(3, "ping"), ok(3, Json::object()));
  ASSERT_TRUE(svc.drop(conn));
  auto next = svc.wait_connection(1);
  ASSERT_TRUE(next.has_value());
  conn = next->id;
  // The hanging calls end when the server stops; their requests are gone.
  runtime.block_on(mcp::shutdown_all());
  EXPECT_EQ(call(1, "ping"), ok(1, Json::object()));  // a new table: id 1 is free
  EXPECT_EQ(call(4, "ping"), ok(4, Json::object()));
  std::size_t calls_answered = 0;
  for (auto& p : mcp_replies())
    if ((p["id"] == 1 || p["id"] == 2) && p["result"].contains("content")) ++calls_answered;
  EXPECT_EQ(calls_answered, 0u);
  EXPECT_TRUE(tool_records().empty());
}

}  // namespace

}  // namespace mcp_server_test
