// Tests of the local test service itself, driven by a bare Beast client.
#include "testkit/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "testkit/service_client.hpp"
#include "testkit/testkit.hpp"

// The process environment, handed to posix_spawn so the child program runs with the test's own
// variables.
extern char** environ;

namespace service_test {

namespace {

using namespace std::chrono_literals;
using testkit::WsClient;
using testkit::WsClientOptions;
using reda_vovu_zira::json::Json;
using testkit::FrameKind;
using testkit::Service;
using testkit::ServiceOptions;
using testkit::Step;
namespace websocket = boost::beast::websocket;

// Opens a client with the default good token and returns the service's record of it.
testkit::Connection open_ok(Service& svc, WsClient& client, std::size_t index) {
  // index is the connection's position in the service's list over its whole life, so the second
  // client opened on a service passes 1. When no connection appears, the test goes on with a
  // default Connection after a failed EXPECT.
  auto opened = client.open();
  EXPECT_FALSE(opened.ec) << opened.ec.message();
  auto conn = svc.wait_connection(index);
  EXPECT_TRUE(conn.has_value());
  return conn.value_or(testkit::Connection{});
}

// The client closes with 1001 "going away": the service records the peer's
// close as the link's end, and the close frame with its code and reason.
void expect_client_close(Service& svc, WsClient& client, std::uint64_t conn) {
  // close, like the send calls, returns an error that is false on success.
  EXPECT_FALSE(client.close(1001, "going away"));
  auto ended = svc.wait_closed(conn);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, "peer_close");
  EXPECT_EQ(ended->peer_close_code, 1001);
  EXPECT_EQ(ended->peer_close_reason, "going away");
  // The close frame is waited for by connection and kind, since the link's end and the frame are
  // separate records.
  auto frame = svc.wait_frame([&](const testkit::Frame& f) { return f.conn == conn && f.kind == FrameKind::close; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->close_code, 1001);
  EXPECT_EQ(frame->data, "going away");
}

TEST(TestService, AcceptsTheTokenAndRecordsTheHandshake) {
  Service svc;
  // The query carries a percent-encoded space and UTF-8 bytes, to check that the raw target is
  // kept and that query_param decodes it.
  const std::string target = "/ws?client_type=radi&device_name=my%20box%C3%A9&acp_capable=true";
  WsClient client(svc.port(), {.target = target});
  auto opened = client.open();
  ASSERT_FALSE(opened.ec) << opened.ec.message();
  EXPECT_EQ(opened.status, 101u);
  EXPECT_EQ(opened.protocol, "zolt-token");

  auto h = svc.wait_handshake();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->accepted());
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->target, target);
  EXPECT_EQ(h->path, "/ws");
  EXPECT_EQ(h->query, "client_type=radi&device_name=my%20box%C3%A9&acp_capable=true");
  // Header lookups ignore case here: the lower-case "sec-websocket-protocol" and "Host" both
  // match. The client offers "zolt-token, test-token" by default.
  EXPECT_EQ(h->header("sec-websocket-protocol"), "zolt-token, test-token");
  EXPECT_EQ(h->header("Host"), "127.0.0.1:" + std::to_string(svc.port()));
  // The token is the entry that follows "zolt-token" in the offered protocols.
  EXPECT_EQ(h->token, "test-token");
  EXPECT_EQ(h->query_param("device_name"), "my box\xC3\xA9");
  auto pairs = h->query_pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "client_type");
  EXPECT_EQ(pairs[2].first, "acp_capable");

  auto conn = svc.wait_connection(0);
  ASSERT_TRUE(conn);
  // The connection record points back to its handshake by connection id and by sequence number.
  EXPECT_EQ(conn->id, h->conn);
  EXPECT_TRUE(conn->open);
  EXPECT_EQ(conn->handshake_seq, h->seq);
}

TEST(TestService, RefusesHandshakesAsTold) {
  struct Case {
    const char* name;
    std::optional<std::string> protocols;
    std::string target;
    std::optional<int> refuse;
    int unknown_status;
    unsigned want;
  };
  // refuse forces a status even for a good token, and unknown_status sets the status for unknown
  // tokens. A wrong path is expected to give 404 in every case, and the order of the two protocol
  // names matters.
  const Case cases[] = {
      {"no header", std::nullopt, "/ws", std::nullopt, 401, 401},
      {"unknown token", "zolt-token, other", "/ws", std::nullopt, 401, 401},
      {"unknown token as 403", "zolt-token, other", "/ws", std::nullopt, 403, 403},
      {"token without the zolt-token name", "test-token", "/ws", std::nullopt, 401, 401},
      {"names the other way round", "test-token, zolt-token", "/ws", std::nullopt, 401, 401},
      {"good token refused 403", "zolt-token, test-token", "/ws", 403, 401, 403},
      {"good token refused 401", "zolt-token, test-token", "/ws", 401, 401, 401},
      {"good token refused 500", "zolt-token, test-token", "/ws", 500, 401, 500},
      {"other path", "zolt-token, test-token", "/socket", std::nullopt, 401, 404},
  };
  Service svc;
  std::size_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.refuse(c.refuse);
    svc.set_unknown_token_status(c.unknown_status);
    WsClient client(svc.port(), {.protocols = c.protocols, .target = c.target});
    auto opened = client.open();
    EXPECT_EQ(opened.ec, websocket::error::upgrade_declined) << opened.ec.message();
    EXPECT_EQ(opened.status, c.want);
    // Waits for the first handshake at or after seq, so each case reads its own record; seq then
    // moves one past it.
    auto h = svc.wait_handshake({}, seq);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, static_cast<int>(c.want));
    EXPECT_FALSE(h->accepted());
    seq = h->seq + 1;
  }
  // No refused handshake may turn into a connection.
  EXPECT_TRUE(svc.connections().empty());

  // Back to checking tokens: a token added at run time is accepted.
  svc.refuse(std::nullopt);
  // A token added while the service runs is accepted from then on.
  svc.add_token("late-token");
  WsClient late(svc.port(), {.protocols = "zolt-token, late-token"});
  EXPECT_FALSE(late.open().ec);
}

TEST(TestService, CanAnswerWithoutTheSubprotocolOrWithAnother) {
  Service svc;
  // With nullopt the service answers the upgrade without any subprotocol; given a string, it names
  // that one instead.
  svc.set_subprotocol_reply(std::nullopt);
  WsClient none(svc.port());
  auto opened = none.open();
  ASSERT_FALSE(opened.ec) << opened.ec.message();
  EXPECT_EQ(opened.protocol, std::nullopt);

  svc.set_subprotocol_reply("something-else");
  WsClient other(svc.port());
  opened = other.open();
  ASSERT_FALSE(opened.ec) << opened.ec.message();
  EXPECT_EQ(opened.protocol, "something-else");
}

TEST(TestService, RecordsEveryFrameByteForByte) {
  Service svc;
  WsClient a(svc.port());
  WsClient b(svc.port());
  const auto ca = open_ok(svc, a, 0);
  const auto cb = open_ok(svc, b, 1);
  ASSERT_NE(ca.id, cb.id);

  const std::string text = " {\"action\" : \"x\",\t\"v\":\"\xC3\xA9\xE2\x82\xAC\"}  ";
  // The length is given explicitly so the NUL byte stays part of the six-byte payload.
  const std::string bytes("\x00\xFF\x01\x80zz", 6);
  const auto before = testkit::Clock::now();
  ASSERT_FALSE(a.send_text(text));
  ASSERT_FALSE(b.send_binary(bytes));
  ASSERT_FALSE(a.ping("are-you-there"));
  ASSERT_FALSE(a.send_text(""));

  // The empty text is the last frame a sends. The binary frame from b is awaited separately
  // because frames from two links have no fixed order between them.
  auto last = svc.wait_frame([&](const testkit::Frame& f) { return f.conn == ca.id && f.is_text() && f.data.empty(); });
  ASSERT_TRUE(last);
  auto bin = svc.wait_frame([](const testkit::Frame& f) { return f.kind == FrameKind::binary; });
  ASSERT_TRUE(bin);
  const auto after = testkit::Clock::now();

  std::vector<testkit::Frame> on_a;
  for (auto& f : svc.frames())
    if (f.conn == ca.id) on_a.push_back(f);
  // Three frames are expected on a: the text, the ping control frame and the empty text.
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a[0].kind, FrameKind::text);
  EXPECT_EQ(on_a[0].data, text);
  EXPECT_EQ(on_a[1].kind, FrameKind::ping);
  EXPECT_EQ(on_a[1].data, "are-you-there");
  EXPECT_EQ(on_a[2].data, "");
  EXPECT_LT(on_a[0].seq, on_a[1].seq);
  EXPECT_LE(on_a[0].at, on_a[1].at);
  EXPECT_LE(on_a[1].at, on_a[2].at);
  EXPECT_GE(on_a[0].at, before);
  EXPECT_EQ(bin->conn, cb.id);
  EXPECT_EQ(bin->data, bytes);
  EXPECT_LE(bin->at, after);
  // A text frame that merely mentions an action is not taken for a ping action.
  EXPECT_FALSE(on_a[0].json().has_value() && on_a[0].is_action("ping"));
}

TEST(TestService, AnswersPingsUnlessToldToStaySilent) {
  Service svc;
  WsClient client(svc.port());
  const auto conn = open_ok(svc, client, 0);

  ASSERT_FALSE(client.send_text(R"({"action":"ping"})"));
  auto pong = client.read();
  ASSERT_FALSE(pong.ec) << pong.ec.message();
  EXPECT_TRUE(pong.text);
  EXPECT_EQ(pong.data, R"({"type":"pong"})");
  // The ping action is recorded like any other frame and found by its action name.
  auto first = svc.wait_action(conn.id, "ping");
  ASSERT_TRUE(first);

  // Silent: the ping is recorded but nothing answers it. The marker is
  // queued after the point where a pong would have been, so reading the
  // marker first shows no pong was sent.
  svc.set_answer_pings(false);
  ASSERT_FALSE(client.send_text(R"({"action":"ping"})"));
  // Waits for a ping action after the first one, so the silent ping is known to be recorded before
  // the marker is sent.
  ASSERT_TRUE(svc.wait_action(conn.id, "ping", first->seq + 1));
  ASSERT_TRUE(svc.send_text(conn.id, "marker"));
  auto next = client.read();
  ASSERT_FALSE(next.ec);
  EXPECT_EQ(next.data, "marker");

  // Frames that only look like a ping are not answered either way.
  svc.set_answer_pings(true);
  ASSERT_FALSE(client.send_text(R"({"action":"Ping"})"));
  ASSERT_FALSE(client.send_text(R"(["action","ping"])"));
  // Waiting for the array frame means both look-alikes were read before marker2 is queued. Reading
  // marker2 next then shows that neither was answered.
  ASSERT_TRUE(svc.wait_frame([](const testkit::Frame& f) { return f.data == R"(["action","ping"])"; }));
  ASSERT_TRUE(svc.send_text(conn.id, "marker2"));
  EXPECT_EQ(client.read().data, "marker2");
}

// A ping is known by its parsed action, however the text spells it; the
// quick look that spares other frames the parse must not miss one.
TEST(TestService, AnswersPingsWhateverTheirSpelling) {
  Service svc;
  WsClient client(svc.port());
  open_ok(svc, client, 0);
  // These are escaped letters, a fully escaped action, and spaces plus an escaped quote in an
  // earlier field. None of them match the bare text "ping", yet each has to be answered.
  for (const char* text : {R"({"action":"p\u0069ng"})", R"({"action":"\u0070\u0069\u006e\u0067"})",
                           R"( { "request_id" : "a\"b" , "action" : "ping" } )"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(client.send_text(text));
    auto pong = client.read(std::chrono::milliseconds{20000});  // a missed ping fails here instead of hanging
    ASSERT_FALSE(pong.ec) << pong.ec.message();
    EXPECT_EQ(pong.data, R"({"type":"pong"})");
  }
}

TEST(TestService, SendsScriptedFramesInOrder) {
  ServiceOptions opts;
  // The on_accept steps run on every accepted link, in order; the pause does not change the order
  // the client sees.
  opts.on_accept = {Step::json({{"type", "init"}}), Step::binary(std::string("\x00\x01", 2)),
                    Step::pause(1ms), Step::text("third")};
  Service svc(opts);
  WsClient client(svc.port());
  const auto conn = open_ok(svc, client, 0);

  auto m1 = client.read();
  auto m2 = client.read();
  auto m3 = client.read();
  EXPECT_EQ(m1.data, R"({"type":"init"})");
  EXPECT_TRUE(m1.text);
  EXPECT_EQ(m2.data, std::string("\x00\x01", 2));
  EXPECT_FALSE(m2.text);
  EXPECT_EQ(m3.data, "third");

  // The queued steps run before the send_json frame. The ping reaches the client as a control
  // frame rather than a message, so the reads see a, b, then the JSON.
  ASSERT_TRUE(svc.run_steps(conn.id, {Step::text("a"), Step::ping("p1"), Step::text("b")}));
  EXPECT_TRUE(svc.send_json(conn.id, {{"type", "mcp"}, {"payload", {{"id", 1}}}}));
  EXPECT_EQ(client.read().data, "a");
  EXPECT_EQ(client.read().data, "b");
  EXPECT_EQ(client.read().data, R"({"type":"mcp","payload":{"id":1}})");
  // The client saw the ping and its automatic pong was recorded.
  EXPECT_EQ(client.pings(), std::vector<std::string>{"p1"});
  // The client answered the ping on its own, and the service recorded that pong with p1's payload
  // on this link.
  auto pong = svc.wait_frame([&](const testkit::Frame& f) { return f.kind == FrameKind::pong; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "p1");
  EXPECT_EQ(pong->conn, conn.id);

  // Nothing to send to: false at once.
  EXPECT_FALSE(svc.send_text(conn.id + 100, "nobody"));
}

TEST(TestService, RespondsToFramesThroughItsResponder) {
  Service svc;
  // The responder is called with each recorded frame and returns the steps to run for it; an empty
  // list sends nothing. Only mcp actions are answered; id 99 closes the link with 4404 instead.
  svc.set_responder([](const testkit::Frame& f) -> std::vector<Step> {
    auto v = f.json();
    if (!v || !v->is_object() || v->value("action", "") != "mcp") return {};
    const Json id = (*v)["payload"]["id"];
    if (id == 99) return {Step::close(4404, "not provisioned")};
    return {Step::json({{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}}}})};
  });
  WsClient client(svc.port());
  const auto conn = open_ok(svc, client, 0);
  EXPECT_EQ(conn.target, "/ws");
  ASSERT_FALSE(client.send_text(R"({"action":"mcp","payload":{"id":7}})"));
  EXPECT_EQ(client.read().data, R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":7,"result":{}}})");
  // The pong comes first, then nothing from the responder.
  ASSERT_FALSE(client.send_text(R"({"action":"ping"})"));
  ASSERT_FALSE(client.send_text(R"({"action":"mcp","payload":{"id":99}})"));
  EXPECT_EQ(client.read().data, R"({"type":"pong"})");
  auto m = client.read();
  // The responder's close step shows up at the client as a normal close carrying 4404, and the
  // service records the end as its own close.
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(client.close_code(), 4404);
  auto ended = svc.wait_closed(conn.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, "service_close");
}

TEST(TestService, ClosesWithTheGivenCodeAndReason) {
  Service svc;
  std::size_t index = 0;
  // index keeps counting across the loop because wait_connection counts every link the service has
  // had.
  for (std::uint16_t code : {1000, 1008, 4404}) {
    SCOPED_TRACE(code);
    WsClient client(svc.port());
    const auto conn = open_ok(svc, client, index++);
    ASSERT_TRUE(svc.close(conn.id, code, "because"));
    auto m = client.read();
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(client.close_code(), code);
    EXPECT_EQ(client.close_reason(), "because");
    auto ended = svc.wait_closed(conn.id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end, "service_close");
    EXPECT_EQ(ended->peer_close_code, code);  // the client echoes the code
    // A link that has ended takes no more frames: send_text returns false.
    EXPECT_FALSE(svc.send_text(conn.id, "too late"));
  }

  // A close the client starts.
  WsClient client(svc.port());
  const auto conn = open_ok(svc, client, index++);
  expect_client_close(svc, client, conn.id);
}

TEST(TestService, DropsTheLinkWithoutACloseFrame) {
  Service svc;
  WsClient plain(svc.port());
  const auto c1 = open_ok(svc, plain, 0);
  // drop ends the link with no close frame, so the client's read fails with some error other than
  // a normal close. The end is recorded as "dropped" with no peer code, and a second drop of the
  // same link returns false.
  ASSERT_TRUE(svc.drop(c1.id));
  auto m = plain.read();
  EXPECT_TRUE(m.ec);
  EXPECT_NE(m.ec, websocket::error::closed);
  auto ended = svc.wait_closed(c1.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, "dropped");
  EXPECT_FALSE(ended->peer_close_code);
  EXPECT_FALSE(svc.drop(c1.id));

  WsClient reset(svc.port());
  const auto c2 = open_ok(svc, reset, 1);
  // A drop step runs after the frames queued before it.
  ASSERT_TRUE(svc.run_steps(c2.id, {Step::text("last words"), Step::drop(true)}));
  EXPECT_EQ(reset.read().data, "last words");
  m = reset.read();
  // Unlike the plain drop above, Step::drop(true) is expected to reach the client as a connection
  // reset.
  EXPECT_EQ(m.ec, boost::asio::error::connection_reset) << m.ec.message();
  ASSERT_TRUE(svc.wait_closed(c2.id));
}

TEST(TestService, SendsFramesAboveTheSixtyFourMebibyteCap) {
  constexpr std::size_t cap = std::size_t{64} << 20;
  Service svc;
  // padded_frame(n) gives a JSON text of exactly n bytes. For 40: the 26-byte prefix, 12 x's and
  // the 2-byte "}" suffix.
  std::string big = Service::padded_frame(cap + 1);
  ASSERT_EQ(big.size(), cap + 1);
  EXPECT_EQ(big.compare(0, 26, R"({"type":"padding","data":")"), 0);
  EXPECT_EQ(big.compare(big.size() - 3, 3, R"(x"})"), 0);
  auto small = reda_vovu_zira::json::parse(Service::padded_frame(40));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)["data"], std::string(12, 'x'));

  // One frame of cap + 1 bytes: a reader capped at 64 MiB refuses it.
  // (The client gives up on its close handshake soon instead of draining the frame.)
  WsClient capped(svc.port(), {.read_max = cap, .close_limit = 100ms});
  const auto c1 = open_ok(svc, capped, 0);
  // The read starts on another thread before the send, because send_text waits until the frame is
  // written.
  auto reading = std::async(std::launch::async, [&] { return capped.read(); });
  svc.send_text(c1.id, std::move(big));  // may fail: the client stops reading
  auto m = reading.get();
  EXPECT_EQ(m.ec, websocket::error::message_too_big) << m.ec.message();

  // Large frames arrive whole and exact.
  const std::string large = Service::padded_frame((std::size_t{1} << 20) + 1);
  WsClient roomy(svc.port());
  const auto c2 = open_ok(svc, roomy, 1);
  reading = std::async(std::launch::async, [&] { return roomy.read(); });
  EXPECT_TRUE(svc.send_text(c2.id, large));  // waits until written, so the client must read meanwhile
  m = reading.get();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_EQ(m.data, large);
}

// Without payload recording the service reads frames its own faster way; it
// must hear and answer exactly what the Beast reader does: every message
// whole (also split into frames, also across many reads), pings, a ping
// action, both closes, over plain TCP and TLS.
TEST(TestServicePayloadless, HearsAndAnswersAsWithPayloads) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServiceOptions opts;
    opts.tls = tls;
    // With keep_payloads off, recorded text and binary frames are expected to have empty data,
    // while the responder still gets every message whole.
    opts.keep_payloads = false;
    Service svc(opts);
    std::mutex mu;
    std::vector<std::string> heard;  // what the responder saw, text and binary
    svc.set_responder([&](const testkit::Frame& f) -> std::vector<Step> {
      if (f.kind == FrameKind::text || f.kind == FrameKind::binary) {
        std::lock_guard lk(mu);
        heard.push_back(f.data);
      }
      return {};
    });
    WsClientOptions wo;
    wo.tls = tls;
    if (tls) wo.ca_pem = svc.ca_pem();
    WsClient client(svc.port(), wo);
    const auto conn = open_ok(svc, client, 0);
    // The same options plus fragment_bytes go to a second client, so its messages arrive split
    // into frames. The first client was built before this change and keeps its options.
    wo.fragment_bytes = 1000;
    WsClient split(svc.port(), wo);
    const auto split_conn = open_ok(svc, split, 1);

    std::vector<std::string> sent{" {\"v\":\"\xC3\xA9\xE2\x82\xAC\"} ", std::string("\x00\xFF\x01\x80zz", 6), ""};
    ASSERT_FALSE(client.send_text(sent[0]));
    ASSERT_FALSE(client.send_binary(sent[1]));
    ASSERT_FALSE(client.ping("are-you-there"));
    ASSERT_FALSE(client.send_text(sent[2]));
    // A burst of small ones and a large one: many frames a read, one frame over many.
    for (int i = 0; i < 300; ++i) {
      sent.push_back("{\"n\":" + std::to_string(i) + "}");
      ASSERT_FALSE(client.send_text(sent.back()));
    }
    sent.push_back(Service::padded_frame(300000));
    ASSERT_FALSE(client.send_text(sent.back()));
    // The pong was framed right: the client reads what follows it.
    ASSERT_FALSE(client.send_text(R"({"action":"ping"})"));
    EXPECT_EQ(client.read().data, R"({"type":"pong"})");

    // Split into frames, with a ping between two of them.
    const std::string long_text = Service::padded_frame(5000);
    ASSERT_FALSE(split.send_text(long_text));
    ASSERT_FALSE(split.ping("between"));
    ASSERT_FALSE(split.send_binary(std::string(2500, '\x01')));
    // The responder runs after a frame is recorded: wait for it to have heard the last one.
    const std::size_t total = sent.size() + 3;
    // Polls under the lock for up to ten seconds; if that runs out, the checks below report what
    // is missing.
    for (const auto until = testkit::Clock::now() + 10s; testkit::Clock::now() < until;) {
      {
        std::lock_guard lk(mu);
        if (heard.size() >= total) break;
      }
      std::this_thread::sleep_for(1ms);
    }

    std::vector<testkit::Frame> on_conn;
    for (auto& f : svc.frames())
      if (f.conn == conn.id) on_conn.push_back(f);
    ASSERT_EQ(on_conn.size(), sent.size() + 2);  // and the ping, and the ping action
    EXPECT_EQ(on_conn[0].kind, FrameKind::text);
    EXPECT_EQ(on_conn[1].kind, FrameKind::binary);
    EXPECT_EQ(on_conn[2].kind, FrameKind::ping);
    EXPECT_EQ(on_conn[2].data, "are-you-there");  // control frames keep their payload
    // Every recorded frame except the ping keeps empty data, and sequence numbers strictly
    // increase.
    for (std::size_t i = 0; i < on_conn.size(); ++i) {
      if (on_conn[i].kind != FrameKind::ping) {
        EXPECT_EQ(on_conn[i].data, "") << i;
      }
      if (i > 0) {
        EXPECT_LT(on_conn[i - 1].seq, on_conn[i].seq);
      }
    }
    {
      std::lock_guard lk(mu);
      // The order the responder is expected to hear things in: all of the first client's messages,
      // then the split client's two. The ping control frames are not passed to the responder, so
      // they are not in it.
      std::vector<std::string> expected = sent;
      expected.push_back(R"({"action":"ping"})");
      expected.push_back(long_text);
      expected.push_back(std::string(2500, '\x01'));
      ASSERT_EQ(heard.size(), expected.size());
      for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], expected[i]) << i;
    }
    // The ping sent between two frames of one message is still recorded on the split link.
    auto between = svc.wait_frame([&](const testkit::Frame& f) { return f.conn == split_conn.id && f.kind == FrameKind::ping; });
    ASSERT_TRUE(between);
    EXPECT_EQ(between->data, "between");

    // Our close, answered by the client; then the client's close.
    ASSERT_TRUE(svc.close(conn.id, 4404, "because"));
    auto m = client.read();
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(client.close_code(), 4404);
    EXPECT_EQ(client.close_reason(), "because");
    auto ended = svc.wait_closed(conn.id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end, "service_close");
    EXPECT_EQ(ended->peer_close_code, 4404);
    EXPECT_FALSE(svc.send_text(conn.id, "too late"));

    expect_client_close(svc, split, split_conn.id);
  }
}

// A message over the service's limit ends the link with the code for it.
TEST(TestServicePayloadless, RefusesAMessageOverTheLimit) {
  ServiceOptions opts;
  opts.keep_payloads = false;
  opts.max_incoming_bytes = 1000;
  Service svc(opts);
  WsClient client(svc.port(), {.close_limit = 2000ms});
  const auto conn = open_ok(svc, client, 0);
  // A message of exactly the limit (1000 bytes) is accepted. The test waits for it to be recorded
  // before sending one byte more.
  ASSERT_FALSE(client.send_text(std::string(1000, 'a')));
  ASSERT_TRUE(svc.wait_frame([&](const testkit::Frame& f) { return f.conn == conn.id; }));
  ASSERT_FALSE(client.send_text(std::string(1001, 'a')));
  auto m = client.read();
  EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
  // The message over the limit ends the link with close code 1009, and the end is recorded as a
  // read error.
  EXPECT_EQ(client.close_code(), 1009);
  auto ended = svc.wait_closed(conn.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.rfind("read_error: ", 0), 0u) << ended->end;
}

TEST(TestService, ServesTlsWithItsGeneratedCa) {
  Service svc({.tls = true});
  // With tls on, both URLs use the secure schemes on the same port.
  EXPECT_EQ(svc.ws_url(), "wss://127.0.0.1:" + std::to_string(svc.port()) + "/ws");
  EXPECT_EQ(svc.api_url(), "https://127.0.0.1:" + std::to_string(svc.port()) + "/api");
  ASSERT_TRUE(std::filesystem::exists(svc.ca_pem_path()));
  EXPECT_EQ(testkit::read_file(svc.ca_pem_path()), svc.ca_pem());
  EXPECT_NE(svc.ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The generated certificate is expected to cover both the loopback address and the name
    // localhost.
    WsClient client(svc.port(), {.tls = true, .host = host, .ca_pem = svc.ca_pem()});
    auto opened = client.open();
    ASSERT_FALSE(opened.ec) << opened.ec.message();
    EXPECT_EQ(opened.protocol, "zolt-token");
    ASSERT_FALSE(client.send_text(R"({"action":"ping"})"));
    EXPECT_EQ(client.read().data, R"({"type":"pong"})");
  }

  // Not trusted without the CA, nor for a name the certificate lacks.
  WsClient untrusting(svc.port(), {.tls = true});
  EXPECT_TRUE(untrusting.open().ec);
  WsClient wrong_name(svc.port(), {.tls = true, .host = "example.com", .ca_pem = svc.ca_pem()});
  EXPECT_TRUE(wrong_name.open().ec);
  // A plain client gets no WebSocket out of the TLS port.
  WsClient plain(svc.port(), {.limit = 3s});
  EXPECT_TRUE(plain.open().ec);
  // Only the two trusted TLS clients became connections; the failed opens left none.
  EXPECT_EQ(svc.connections().size(), 2u);

  const auto ca = svc.ca_pem_path();
  svc.stop();
  // stop removes the directory that held the CA file.
  EXPECT_FALSE(std::filesystem::exists(ca));  // its private directory went with it
}

TEST(TestService, AnswersHttpRoutesAndRecordsThem) {
  Service svc;
  svc.route("GET", "/api/me/agents", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse::json(200, {{"agents", Json::array()}});
  });
  // "*" matches any method, and {id} captures that path segment, percent-decoded ("a%20b" becomes
  // "a b").
  svc.route("*", "/api/me/agents/{id}", [](const testkit::HttpRequest& r) {
    return testkit::HttpResponse::json(200, {{"id", r.params.at("id")}, {"method", r.method}});
  });
  svc.route("POST", "/api/boom", [](const testkit::HttpRequest&) -> testkit::HttpResponse {
    throw std::runtime_error("broken handler");
  });

  // The four requests go out in order. They cover a matched route, a parameter route, a path with
  // no route (404) and a handler that throws (500).
  auto answers = testkit::http_exchange(svc.port(), {{"GET", "/api/me/agents?x=1", "", {{"Authorization", "Bearer tok"}}},
                                                      {"PUT", "/api/me/agents/a%20b", R"({"name":"n"})", {}},
                                                      {"GET", "/api/nothing", "", {}},
                                                      {"POST", "/api/boom", "", {}}});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 200u);
  EXPECT_EQ(answers[0].body, R"({"agents":[]})");
  EXPECT_EQ(testkit::find_header(answers[0].headers, "content-type"), "application/json");
  EXPECT_EQ(answers[1].body, R"({"id":"a b","method":"PUT"})");
  EXPECT_EQ(answers[2].status, 404u);
  EXPECT_EQ(answers[3].status, 500u);

  auto reqs = svc.http_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/me/agents");
  EXPECT_EQ(reqs[0].query, "x=1");
  // Recorded requests keep the path and query apart, and their header lookup ignores case.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].json(), Json({{"name", "n"}}));
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[2].status, 404);
  // All four came on one kept-alive connection.
  EXPECT_EQ(reqs[0].conn, reqs[3].conn);
}

// The libcurl write callback: it appends each piece to the string passed as WRITEDATA and returns
// the full byte count. Returning anything else would make libcurl end the transfer with an error.
std::size_t write_to_string(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(TestService, AnswersLibcurlOverTlsWithoutTheExpectStall) {
  Service svc({.tls = true});
  svc.route("POST", "/api/auth/desktop/pair/init", [](const testkit::HttpRequest& r) {
    return testkit::HttpResponse::json(200, {{"got", r.body.size()}});
  });
  const std::string body(4096, 'b');
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string answer;
  const std::string url = svc.api_url() + "/auth/desktop/pair/init";
  // Sending Expect: 100-continue makes libcurl wait for a 100 Continue before sending the body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, svc.ca_pem_path().c_str());
  // POSTFIELDS alone makes libcurl measure the body with strlen, which works because the body has
  // no NUL. The string must also outlive curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Without a "100 Continue" the request would sit out this whole wait.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const auto t0 = testkit::Clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const auto took = testkit::Clock::now() - t0;
  long status = 0;
  // The response code is read before the handle is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, R"({"got":4096})");
  // Finishing well under the 20-second Expect wait shows that the service answered the Expect
  // header instead of letting curl time out.
  EXPECT_LT(took, 10s);
  auto rec = svc.wait_http();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->body, body);
  EXPECT_EQ(rec->path, "/api/auth/desktop/pair/init");
}

// Counts a directory's entries. The iterator's own descriptor is open during both counts, so the
// before and after counts of /proc/self/fd still match.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(TestService, StopsCleanlyWithLinksOpenAndHandshakesHeld) {
  // A thread started and joined before the count: a runtime that starts a
  // helper thread of its own with the process's first thread (ThreadSanitizer
  // does) has it already, so what is counted after is the service's alone.
  std::thread([] {}).join();
  const auto threads_before = count_entries("/proc/self/task");
  const auto fds_before = count_entries("/proc/self/fd");
  {
    auto svc = std::make_unique<Service>(ServiceOptions{.tls = true});
    WsClient open_client(svc->port(), {.tls = true, .ca_pem = svc->ca_pem()});
    const auto conn = open_ok(*svc, open_client, 0);
    // An hour-long handshake delay ensures the second client's handshake is still held when stop
    // runs.
    svc->set_handshake_delay(1h);
    WsClient held(svc->port(), {.tls = true, .ca_pem = svc->ca_pem()});
    // The held open runs on its own thread and is expected to fail once the service stops.
    std::thread holder([&] { EXPECT_TRUE(held.open().ec); });
    // The silent wait runs out on time and says so.
    const auto t0 = testkit::Clock::now();
    // An empty predicate from sequence 0 waits for any frame. The open client has sent none, so
    // the wait returns empty after at least 50 ms.
    EXPECT_FALSE(svc->wait_frame({}, 0, 50ms));
    EXPECT_GE(testkit::Clock::now() - t0, 50ms);

    const auto t1 = testkit::Clock::now();
    svc->stop();
    // stop has to finish within three seconds even with an open link and a handshake held for an
    // hour.
    EXPECT_LT(testkit::Clock::now() - t1, 3s);
    holder.join();
    auto m = open_client.read();
    EXPECT_TRUE(m.ec);
    auto rec = svc->connection(conn.id);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->open);
    // After stop the link's record remains, marked closed with end "stopped".
    EXPECT_EQ(rec->end, "stopped");
    EXPECT_FALSE(svc->send_text(conn.id, "after stop"));
    // The service is destroyed inside the scope, so the thread and descriptor counts below cover
    // its whole life.
    svc.reset();
  }
  EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
}

TEST(TestService, HoldsHandshakesForTheGivenDelay) {
  Service svc;
  svc.set_handshake_delay(150ms);
  WsClient client(svc.port());
  const auto t0 = testkit::Clock::now();
  ASSERT_FALSE(client.open().ec);
  EXPECT_GE(testkit::Clock::now() - t0, 150ms);
  auto h = svc.wait_handshake();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->accepted());
}

// --- the program ---------------------------------------------------------

// A child process whose stdout is read line by line with a deadline.
class Child {
 public:
  // The pipe is created with O_CLOEXEC so neither end leaks into the child beyond the stdout copy
  // made by adddup2. The parent then closes its write end so that the child's exit shows up as end
  // of stream. posix_spawn does not search PATH, so argv[0] must be a path.
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // If the spawn fails, the read end is closed and no child is left to reap.
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn failed");
    }
    fd_ = out[0];
  }
  // A child that has not been waited for is killed and reaped here, so a failing test leaves no
  // process behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next stdout line, or none when the deadline passes or the stream ends.
  std::optional<std::string> line(std::chrono::milliseconds limit = 120s) {
    const auto deadline = testkit::Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testkit::Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line that parses as an event with this "event" name.
  std::optional<Json> event(const std::string& name) {
    while (auto l = line()) {
      auto v = reda_vovu_zira::json::parse(*l);
      if (v.ok() && v->is_object() && v->value("event", "") == name) return std::move(v).value();
    }
    return std::nullopt;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  // waitpid is retried while interrupted. The result is the exit status, or 128 plus the signal
  // number for a child that was killed.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

TEST(TestServiceProgram, ServesTlsSendsItsScriptAndLogsFrames) {
  testkit::TempDir dir;
  // The script has a blank line between its two messages. The client is expected to read just
  // those two, so the blank line sends nothing.
  testkit::write_file(dir / "script.jsonl", "{\"type\":\"init\"}\n\n{\"type\":\"mcp\",\"payload\":{\"id\":1}}\n");
  Child child({testkit::test_service_program().string(), "--tls", "--token", "demo-token", "--script",
               (dir / "script.jsonl").string(), "--cert-dir", (dir / "certs").string()});
  auto listening = child.event("listening");
  ASSERT_TRUE(listening);
  // The program reports its port in the "listening" event, so the test can connect without fixing
  // a port.
  const auto port = static_cast<std::uint16_t>((*listening)["port"].get<int>());
  EXPECT_EQ((*listening)["ws_url"], "wss://127.0.0.1:" + std::to_string(port) + "/ws");
  EXPECT_EQ((*listening)["ca_pem"], (dir / "certs" / "ca.pem").string());

  WsClient client(port, {.tls = true, .protocols = "zolt-token, demo-token", .ca_pem = testkit::read_file(dir / "certs" / "ca.pem")});
  auto opened = client.open();
  ASSERT_FALSE(opened.ec) << opened.ec.message();
  EXPECT_EQ(client.read().data, R"({"type":"init"})");
  EXPECT_EQ(client.read().data, R"({"type":"mcp","payload":{"id":1}})");
  ASSERT_FALSE(client.send_text(R"({"action":"tools_changed"})"));

  auto handshake = child.event("handshake");
  ASSERT_TRUE(handshake);
  EXPECT_EQ((*handshake)["status"], 101);
  // The token is not printed.
  EXPECT_EQ(reda_vovu_zira::json::compact(*handshake).find("demo-token"), std::string::npos);
  auto frame = child.event("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["text"], R"({"action":"tools_changed"})");
  EXPECT_EQ((*frame)["kind"], "text");

  // SIGTERM is expected to make the program print "stopped" and exit with status 0.
  child.signal(SIGTERM);
  EXPECT_TRUE(child.event("stopped"));
  EXPECT_EQ(child.wait(), 0);
}

TEST(TestServiceProgram, RefusesABadScript) {
  testkit::TempDir dir;
  testkit::write_file(dir / "script.jsonl", "{\"type\":\"init\"}\nnot json\n");
  auto r = testkit::run({testkit::test_service_program().string(), "--script", (dir / "script.jsonl").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("script.jsonl:2:"), std::string::npos) << r.err;
}

}  // namespace

}  // namespace service_test
