// The presence address: base address, query pairs and their encoding, and
// the handshake a node makes with it against the local test service.
#include "run/ws_url.hpp"

#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "testkit/service.hpp"
#include "ws/client/options.hpp"
#include "ws/slot.hpp"

namespace ws_url_test {

namespace {

using deza_vezi::run::Caps;
using deza_vezi::run::InferenceCap;
using deza_vezi::run::urlencode;
using deza_vezi::run::ws_base;
using deza_vezi::run::ws_url;
using namespace std::chrono_literals;

// The cases fix the base rules. A leading "http" becomes "ws", so "https" becomes "wss" and even
// "httpsx" becomes "wssx", while upper-case schemes stay as typed. Trailing slashes and every
// trailing whole "/api" segment are removed. "/apis" is kept because only complete segments match.
// Input with no scheme keeps its host as it stands.
TEST(WsUrl, BaseAddressFromApiUrl) {
  struct Case {
    const char* api_url;
    const char* base;
  };
  const Case cases[] = {
      {"https://zolt.example/api/", "wss://zolt.example"},
      {"https://zolt.example/api", "wss://zolt.example"},
      {"http://zolt.example:8080", "ws://zolt.example:8080"},
      {"http://zolt.example:8080/api/api", "ws://zolt.example:8080"},
      {"http://zolt.example/api/api/", "ws://zolt.example"},
      {"https://zolt.example/apis", "wss://zolt.example/apis"},
      {"https://zolt.example/v2/api//", "wss://zolt.example/v2"},
      {"https://zolt.example///", "wss://zolt.example"},
      {"wss://zolt.example/api", "wss://zolt.example"},
      {"ws://zolt.example", "ws://zolt.example"},
      {"HTTPS://zolt.example", "HTTPS://zolt.example"},
      {"httpsx://h", "wssx://h"},
      {"zolt.example/api", "zolt.example"},
      {"", ""},
      {"/api/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_base(c.api_url), c.base) << c.api_url;
  // An empty api url yields an empty base, so the address starts directly with the path, and
  // client_type is the first query pair.
  EXPECT_TRUE(ws_url("", "n", "d", Caps{}).starts_with("/ws?client_type=radi&"));
}

// Only ASCII letters, digits and the four marks -._~ pass through. Every other byte, including
// each byte of a multi-byte UTF-8 character, becomes %XX with upper-case hex digits. For example,
// a space gives %20 and the apostrophe gives %27.
TEST(WsUrl, PercentEncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(urlencode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(urlencode("my box"), "my%20box");
  EXPECT_EQ(urlencode("Zoë's Mac"), "Zo%C3%AB%27s%20Mac");
  EXPECT_EQ(urlencode("a+b&c=d/e?f#g%h"), "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h");
  // The explicit length of 3 keeps the leading NUL byte inside the string instead of ending the
  // literal there.
  EXPECT_EQ(urlencode(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(urlencode("日本"), "%E6%97%A5%E6%9C%AC");
  EXPECT_EQ(urlencode(""), "");
}

// The fixed pairs come first: client_type, device_id, device_name, app_version and os. Next come
// all six capability flags, always present as true or false. Model pairs follow only for
// capabilities that name a model.
TEST(WsUrl, QueryPairsInOrderWithOptionalModelsLast) {
  Caps none;
  // With a default Caps every flag is false and no model pair is added. Only device_name needs
  // percent-encoding here, and os is encoded too because of its space and parentheses.
  EXPECT_EQ(ws_url("https://zolt.example/api/", "Zoë's box", "d-1", none),
            "wss://zolt.example/ws?client_type=radi&device_id=d-1&device_name=Zo%C3%AB%27s%20box&app_version=0.30.1"
            "&os=linux%20%28x86_64%29&inference_capable=false&tools_capable=false&transcribe_capable=false"
            "&decision_capable=false&acp_capable=false&acp_manageable=false");

  Caps all;
  all.inference = InferenceCap{"qwen3-4b", 16384};
  all.decision = "dec-1";
  all.transcribe = "parakeet-tdt-0.6b-v3";
  all.tools = true;
  all.acp = true;
  all.acp_manageable = true;
  // The model pairs follow a fixed order: inference_model, inference_ctx_size, decision_model,
  // then transcribe_model. This does not depend on the order in which the fields were set. The
  // context size appears as decimal text, 16384.
  EXPECT_EQ(ws_url("http://127.0.0.1:9/api", "n", "d", all),
            "ws://127.0.0.1:9/ws?client_type=radi&device_id=d&device_name=n&app_version=0.30.1"
            "&os=linux%20%28x86_64%29&inference_capable=true&tools_capable=true&transcribe_capable=true"
            "&decision_capable=true&acp_capable=true&acp_manageable=true&inference_model=qwen3-4b"
            "&inference_ctx_size=16384&decision_model=dec-1&transcribe_model=parakeet-tdt-0.6b-v3");

  // A decision model alone sets decision_capable to true and appends only decision_model, with its
  // space encoded as %20.
  Caps decision_only;
  decision_only.decision = "dec 2";
  const auto u = ws_url("http://h", "n", "d", decision_only);
  EXPECT_TRUE(u.ends_with("&decision_capable=true&acp_capable=false&acp_manageable=false&decision_model=dec%202")) << u;
  EXPECT_EQ(u.find("inference_model"), std::string::npos);
  EXPECT_EQ(u.find("inference_ctx_size"), std::string::npos);
  // inference_capable stays in the query as false even though its two model pairs are absent.
  EXPECT_NE(u.find("inference_capable=false"), std::string::npos);
}

// A local struct with just these two members is enough for the settings overload, which must give
// the same address as passing api_url and device_name directly.
TEST(WsUrl, ReadsApiUrlAndDeviceNameFromTheSettings) {
  struct Settings {
    std::string api_url = "https://zolt.example/api";
    std::string device_name = "box";
  } s;
  EXPECT_EQ(ws_url(s, "d", Caps{}), ws_url("https://zolt.example/api", "box", "d", Caps{}));
}

// The address, as the node builds it, reaches the service unchanged.
TEST(WsUrl, TheServiceReceivesTheAddressAndTheTokenOffer) {
  testkit::Service svc;
  Caps caps;
  caps.inference = InferenceCap{"m-1", 8192};
  caps.tools = true;
  const auto url = ws_url(svc.api_url(), "Zoë's box", "dev-42", caps);
  // An assert rather than an expect, because the later substr on "/ws?" assumes the address has
  // this shape.
  ASSERT_TRUE(url.starts_with("ws://127.0.0.1:" + std::to_string(svc.port()) + "/ws?")) << url;

  reda_vovu_zira::rt::RuntimeOptions ro;
  ro.worker_threads = 2;
  reda_vovu_zira::rt::Runtime runtime(ro);
  // connect starts the client on the runtime's executor and returns a task. The handshake itself
  // is observed from the service side.
  auto task = reda_vovu_zira::ws::connect(
      runtime.executor(), reda_vovu_zira::ws::Ctx{reda_vovu_zira::host::Paths("/p"), nullptr}, url, "test-token");
  auto h = svc.wait_handshake();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->accepted());
  // target is the path and query exactly as received, so equality shows the encoded query arrived
  // byte for byte.
  EXPECT_EQ(h->target, url.substr(url.find("/ws?")));
  // The token is offered as the second value of the subprotocol header, after "zolt-token".
  EXPECT_EQ(h->header("Sec-WebSocket-Protocol"), "zolt-token, test-token");
  // query_pairs yields decoded values in URL order, so device_name and os appear here in plain
  // form.
  const std::vector<std::pair<std::string, std::string>> want{
      {"client_type", "radi"},        {"device_id", "dev-42"},       {"device_name", "Zoë's box"},
      {"app_version", "0.30.1"},      {"os", "linux (x86_64)"},      {"inference_capable", "true"},
      {"tools_capable", "true"},      {"transcribe_capable", "false"}, {"decision_capable", "false"},
      {"acp_capable", "false"},       {"acp_manageable", "false"},   {"inference_model", "m-1"},
      {"inference_ctx_size", "8192"},
  };
  EXPECT_EQ(h->query_pairs(), want);
  auto conn = svc.wait_connection(0);
  ASSERT_TRUE(conn);
  // Only frames from this connection count. The first frame the node sends is a ping action.
  auto first = svc.wait_frame([&](const testkit::Frame& f) { return f.conn == conn->id; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"action":"ping"})");
  (void)reda_vovu_zira::ws::close();
  // with_timeout bounds the join to 3 seconds. has_value shows the task ended after close() rather
  // than the wait expiring.
  EXPECT_TRUE(runtime.block_on(reda_vovu_zira::rt::with_timeout(task.join(), 3s)).has_value());
}

}  // namespace

}  // namespace ws_url_test
