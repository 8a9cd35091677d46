// The presence client's small parts: back-off, close codes, the classing of
// connect failures, URL targets, the token offer, and the status gate.
#include <gtest/gtest.h>

#include "ws/client/backoff.hpp"
#include "ws/client/connect.hpp"
#include "ws/client/outcome.hpp"
#include "ws/slot.hpp"
#include "ws/status_gate.hpp"
#include "ws/ws_test_support.hpp"

namespace client_parts_test {

namespace {

using namespace ws_test;
namespace client = reda_vovu_zira::ws::client;
namespace websocket = boost::beast::websocket;
using client::Outcome;

// Waits start at 1 s and double each call up to a 30 s ceiling; reset starts over, and at_ceiling
// jumps straight to the ceiling.
TEST(Backoff, DoublesToTheCeilingAndResets) {
  client::Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(b.wait().count()));
  // After 16 s the next doubling would be 32 s, so it is clipped to 30 s and stays there.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  b.reset();
  EXPECT_EQ(b.wait(), 1s);
  // After at_ceiling, each later wait stays at 30 s and does not climb back down.
  b.at_ceiling();
  EXPECT_EQ(b.wait(), 30s);
  EXPECT_EQ(b.wait(), 30s);
}

// Only 1008 and 4404 get their own outcome; no reason at all, 0 and near-misses such as 4403 all
// reconnect.
TEST(CloseOutcome, OnlyPolicyAndNotProvisionedAreSpecial) {
  struct Case {
    std::optional<std::uint16_t> code;
    Outcome want;
  };
  const Case cases[] = {{std::nullopt, Outcome::reconnect}, {1000, Outcome::reconnect}, {1001, Outcome::reconnect},
                        {1008, Outcome::policy},            {1011, Outcome::reconnect}, {4404, Outcome::not_provisioned},
                        {4403, Outcome::reconnect},         {0, Outcome::reconnect}};
  for (const auto& c : cases) {
    std::optional<websocket::close_reason> r;
    // Without a code the reason stays empty, the same as a close that carried no reason.
    if (c.code) r = websocket::close_reason(*c.code);
    EXPECT_EQ(client::close_outcome(r), c.want) << (c.code ? *c.code : -1);
  }
}

// 401 and 403 come back as Rejected carrying that status; every other status, 0 included, gives
// back the given text unchanged.
TEST(ConnectError, OnlyUnauthorizedAndForbiddenAreRefusals) {
  for (unsigned status : {401u, 403u}) {
    auto e = client::classify_connect_error(status, "HTTP error");
    ASSERT_TRUE(std::holds_alternative<client::Rejected>(e)) << status;
    EXPECT_EQ(std::get<client::Rejected>(e).status, status);
  }
  for (unsigned status : {0u, 400u, 404u, 407u, 500u, 503u}) {
    auto e = client::classify_connect_error(status, "text " + std::to_string(status));
    ASSERT_TRUE(std::holds_alternative<std::string>(e)) << status;
    EXPECT_EQ(std::get<std::string>(e), "text " + std::to_string(status));
  }
}

TEST(ConnectTarget, ReadsWsAndWssAddresses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* resource;
  };
  // Default ports follow the scheme (443 or 80); the Host header carries a port only when the URL
  // names one, and keeps an IPv6 address's brackets while host drops them.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws?a=1&b=%20x", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws?a=1&b=%20x"},
      {"wss://zolt.example/ws?client_type=radi", true, "zolt.example", "443", "zolt.example", "/ws?client_type=radi"},
      {"ws://zolt.example", false, "zolt.example", "80", "zolt.example", "/"},
      {"ws://[::1]:9/ws", false, "::1", "9", "[::1]:9", "/ws"},
  };
  for (const auto& c : cases) {
    auto t = client::parse_target(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->resource, c.resource) << c.url;
  }
  // No scheme, an http scheme, a missing host and an empty string are each refused with the "bad
  // ws url: " prefix.
  for (const char* bad : {"/ws?client_type=radi", "http://h/ws", "zolt.example/ws", "ws:///ws", ""}) {
    auto t = client::parse_target(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().starts_with("bad ws url: ")) << t.error();
  }
}

TEST(TokenOffer, OffersTheProtocolAndTheTokenAndRefusesControlCharacters) {
  auto offer = client::token_offer(client::Secret("zk_live_abc.DEF-123"));
  ASSERT_TRUE(offer);
  // The offer is the "zolt-token" protocol followed by the token, separated by a comma and a
  // space.
  EXPECT_EQ(offer->reveal(), "zolt-token, zk_live_abc.DEF-123");
  // The explicit length 6 keeps the NUL byte, where a plain literal would end before it.
  const std::vector<std::string> bad_tokens{"tok\nen", "tok\ren", std::string("tok\0en", 6), "tok\x7f", "\x01"};
  for (const auto& bad : bad_tokens) {
    auto r = client::token_offer(client::Secret(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad token header: failed to parse header value");
  }
  // Tab and space are allowed in the value, unlike the other control characters above.
  EXPECT_TRUE(client::token_offer(client::Secret("tab\tand blank")));
}

TEST(StatusGate, ReportsChangesOnceAndMutesWhileNotProvisioned) {
  auto events = std::make_shared<RecordingEvents>();
  // Bumping the slot's generation makes this gate's generation the current one.
  const auto gen = ++reda_vovu_zira::ws::ws()->generation;
  reda_vovu_zira::ws::status_gate::StatusGate gate(events, gen);
  gate.emit_progress("connecting");
  // A repeated status is reported once.
  gate.emit_progress("connecting");
  gate.emit_progress("open");
  gate.closed();
  // not_provisioned reports "unavailable" and mutes later progress reports.
  gate.not_provisioned();
  gate.emit_progress("connecting");  // muted
  gate.emit_progress("closed");      // muted
  gate.not_provisioned();            // same text again
  gate.live();                       // a frame arrived: unmuted
  gate.emit_progress("closed");
  gate.not_provisioned();
  // closed() is still reported while muted, unlike emit_progress.
  gate.closed();
  gate.emit("unauthorized");
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"connecting", "open", "closed", "unavailable", "open",
                                                          "closed", "unavailable", "closed", "unauthorized"}));

  // A gate of a generation that is no longer current reports nothing.
  ++reda_vovu_zira::ws::ws()->generation;
  // These calls come after the generation moved on, so the count stays at the nine reported above.
  gate.emit("connecting");
  gate.live();
  EXPECT_EQ(events->statuses().size(), 9u);
}

}  // namespace

}  // namespace client_parts_test
