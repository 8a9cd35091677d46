// The agents API client against the local test service: requests and bodies
// as sent, the pinned-agent rules, decoding, and the error texts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "agent/commands.hpp"
#include "agents.hpp"
#include "http/request.hpp"
#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/service_api.hpp"

namespace agents_client_test {

namespace {

namespace agents = reda_vovu_zira::agents;
using reda_vovu_zira::json::Json;

// The parameters come in another order than the braced initializer: model is the last parameter
// but the third value, so two-argument-plus-device calls set only id, name and device.
agents::AgentInfo info(std::string id, std::string name, std::optional<std::string> device,
                       std::optional<std::string> channel = std::nullopt, std::optional<std::string> acp = std::nullopt,
                       std::optional<std::string> model = std::nullopt) {
  return {std::move(id), std::move(name), std::move(model), std::move(device), std::move(channel), std::move(acp)};
}

TEST(AgentsRules, PinnedAgentOfAKind) {
  // The order matters: the pinned lookups take the first match, and the any-device transcription
  // agent t0 comes before t1.
  const std::vector<agents::AgentInfo> list = {
      info("a0", "other device", "dev-2"),
      info("a1", "acp front", "dev-1", std::nullopt, "claude"),
      info("a2", "acp empty", "dev-1", std::nullopt, ""),
      info("a3", "second", "dev-1"),
      info("t0", "any transcription", std::nullopt, "transcription"),
      info("t1", "mine transcription", "dev-1", "transcription"),
  };
  struct Case {
    std::string kind;
    std::optional<std::string> want;
  } cases[] = {{"text", "a2"}, {"transcription", "t1"}, {"acp", std::nullopt}};
  for (const auto& c : cases) {
    const auto got = agents::find_pinned(list, "dev-1", c.kind);
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want) << c.kind;
  }
  // This device's transcription agent wins over an earlier any-device one.
  EXPECT_EQ(agents::find_transcription(list, "dev-1")->id, "t1");
  // Without one of its own, the any-device agent; an absent channel never counts.
  EXPECT_EQ(agents::find_transcription(list, "dev-9")->id, "t0");
  // An agent without a channel is never taken as a transcription agent, even with no device.
  EXPECT_FALSE(agents::find_transcription({info("x", "x", std::nullopt)}, "dev-1"));
  // An ACP front is never taken, also without a device.
  EXPECT_FALSE(agents::find_transcription({info("x", "x", std::nullopt, "transcription", "codex")}, "dev-1"));
}

// The registration hint follows 400 and 404 only; without a status there are no parentheses, and a
// body that is not valid UTF-8, as in the 403 case, is dropped to nothing.
TEST(AgentsRules, MapErrTexts) {
  const std::string hint = " — is this device registered? the node must connect to Zolt at least once first";
  EXPECT_EQ(agents::map_err(std::nullopt, "Connection refused"), "agent request failed: Connection refused");
  EXPECT_EQ(agents::map_err(400, "bad"), "agent request failed (400): bad" + hint);
  EXPECT_EQ(agents::map_err(404, "nope"), "agent request failed (404): nope" + hint);
  EXPECT_EQ(agents::map_err(500, "boom"), "agent request failed (500): boom");
  EXPECT_EQ(agents::map_err(403, "\xff\xfe"), "agent request failed (403): ");
}

// A usable token has 1 to 4096 bytes, with no white space or control character; the cases include
// Unicode ones (U+0085, U+00A0, U+2028) and a lone 0xff byte that is not UTF-8.
TEST(AgentsRules, UsableTokens) {
  EXPECT_TRUE(agents::usable_token("zolt_abc123"));
  EXPECT_TRUE(agents::usable_token(std::string(4096, 'k')));
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string(4097, 'k'), std::string("a b"), std::string("a\tb"),
                                std::string("a\nb"), std::string("a\x1b[0m"), std::string("a\x7f"),
                                std::string("a\xc2\x85"), std::string("a\xc2\xa0z"), std::string("a\xe2\x80\xa8"),
                                std::string("\xff")})
    EXPECT_FALSE(agents::usable_token(bad)) << bad.size();
}

// Unreserved characters stay as they are and others are percent-encoded; "", "." and ".." are
// refused because as a segment they would empty or move the path, while "..." is an ordinary name.
TEST(AgentsRules, PathSegments) {
  EXPECT_EQ(reda_vovu_zira::http::path_segment("agt-1_x.y~"), "agt-1_x.y~");
  EXPECT_EQ(reda_vovu_zira::http::path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(reda_vovu_zira::http::path_segment("..."), "...");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(reda_vovu_zira::http::path_segment(bad)) << bad;
}

// rfind(prefix, 0) == 0 checks that the error starts with the prefix, since texts such as the JSON
// parser's vary after it.
TEST(AgentsRules, DecodeFailures) {
  struct Case {
    std::string body;
    std::string prefix;
  } cases[] = {
      {"not json", "decode agents: "},
      {"{}", "decode agents: missing field `agents`"},
      {R"({"agents":[{"name":"x"}]})", "decode agents: missing field `id`"},
      {R"({"agents":[{"id":"x"}]})", "decode agents: missing field `name`"},
      {R"({"agents":[{"id":5,"name":"x"}]})", "decode agents: member 'id' is not a string"},
      {R"({"agents":{}})", "decode agents: `agents` is not a list"},
      {"<html><body>Bad gateway</body></html>", "decode agents: "},
  };
  for (const auto& c : cases) {
    auto r = agents::decode_list(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  // Unknown members and top-level keys are ignored, and a null model decodes as an absent one.
  auto ok = agents::decode_list(R"({"agents":[{"id":"a","name":"n","model":null,"extra":1}],"more":true})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->at(0), info("a", "n", std::nullopt));
  // A single agent has its own prefix, "decode agent: ", and an array is not an agent.
  EXPECT_EQ(agents::decode_agent("[]").error().rfind("decode agent: ", 0), 0u);
}

// row_of is called for device dev-1 with "local-stt" as the local transcription model.
TEST(AgentList, RowsAndFootnotes) {
  namespace agent = deza_vezi::agent;
  struct Case {
    agents::AgentInfo a;
    std::string marker, kind, model;
  } cases[] = {
      {info("1", "n", "dev-1", std::nullopt, "claude", "m"), "●", "acp", "m (claude)"},
      {info("2", "n", "dev-1", "acp", std::nullopt), "●", "acp", "-"},
      {info("3", "n", "dev-1", "acp", ""), "●", "acp", "- ()"},
      {info("4", "n", std::nullopt, "text", std::nullopt, "gemma"), "○", "inference", "gemma"},
      {info("5", "n", "dev-2"), " ", "inference", "-"},
      {info("6", "n", "dev-1", "transcription", std::nullopt, "service-model"), "●", "transcription", "local-stt"},
      {info("7", "n", "dev-1", "voice", std::nullopt), "●", "voice", "-"},
  };
  for (const auto& c : cases) {
    const auto r = agent::row_of(c.a, "dev-1", "local-stt");
    EXPECT_EQ(r.marker, c.marker) << c.a.id;
    EXPECT_EQ(r.kind, c.kind) << c.a.id;
    EXPECT_EQ(r.model, c.model) << c.a.id;
  }
  // Widths count characters, not bytes; long values are not cut.
  EXPECT_EQ(agent::pad("Grüße", 7), "Grüße  ");
  EXPECT_EQ(agent::pad("abcdef", 3), "abcdef");

  // An inference agent pinned elsewhere does not count: both footnotes.
  EXPECT_EQ(agent::render({info("x1", "Büro", "dev-2")}, "dev-1", "stt", false),
            "● = pinned to this device   ○ = your radi (any device)\n\n"
            "  inference      Büro                       -                      x1\n"
            "\n(no inference agent for this device — `deza-vezi agent create -i`)\n"
            "(no transcription agent for this device — `deza-vezi agent create -t`)\n");
  // An ACP row never counts; names with escapes are made visible on a terminal only.
  const auto shown = agent::render({info("a", "evil\x1b[2J", std::nullopt, std::nullopt, "x"),
                                    info("b", "mine", "dev-1"), info("c", "t", std::nullopt, "transcription")},
                                   "dev-1", "stt", true);
  EXPECT_NE(shown.find("evil\\x1b[2J"), std::string::npos) << shown;
  // With terminal output on, no raw escape byte from an agent name reaches the text.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("(no "), std::string::npos) << shown;
  EXPECT_EQ(agent::render({}, "dev-1", "stt", false),
            "no agents (create one with `deza-vezi agent create -i` or `-t`)\n");
}

// Members initialise in declaration order: the ServiceApi needs the Service, and the key is issued
// through the api, so the order cannot change.
class AgentsApi : public ::testing::Test {
 protected:
  testkit::Service service;
  testkit::ServiceApi api{service};
  std::string key = api.issue_key();
  std::string url = service.api_url();
};

TEST_F(AgentsApi, RequestsBodiesAndAnswers) {
  // create first lists the agents (GET) and posts only when none is pinned to the device for this
  // kind.
  auto made = agents::create(url, key, "dev-1", "node", "Autogen by deza-vezi", "gemma", "high");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made->created);
  // A second create finds the pinned agent and sends no POST.
  auto again = agents::create(url, key, "dev-1", "node", "Autogen by deza-vezi", "gemma", "low");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->agent.id, made->agent.id);
  auto tr = agents::create_transcription(url, key, "dev-1", "node transcription", "Autogen by deza-vezi", std::nullopt);
  ASSERT_TRUE(tr.ok()) << tr.error();
  auto up = agents::update_transcription(url, key, tr->agent.id, std::nullopt, std::string("fr"));
  ASSERT_TRUE(up.ok()) << up.error();
  auto up2 = agents::update(url, key, made->agent.id, std::string("renamed"), std::nullopt);
  ASSERT_TRUE(up2.ok()) << up2.error();
  EXPECT_EQ(up2->name, "renamed");
  ASSERT_TRUE(agents::delete_agent(url, key, made->agent.id).ok());

  // Every request is recorded in order with its body; the service numbers agents in creation
  // order, so the inference agent is agt-1 and the transcription agent agt-2.
  std::vector<std::string> seen;
  for (const auto& r : service.http_requests()) {
    seen.push_back(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
  }
  const std::vector<std::string> want = {
      "GET /api/me/agents ",
      R"(POST /api/me/agents {"name":"node","description":"Autogen by deza-vezi","radi_device_id":"dev-1","model":"gemma","thinking_effort":"high"})",
      "GET /api/me/agents ",
      "GET /api/me/agents ",
      R"(POST /api/me/agents {"name":"node transcription","description":"Autogen by deza-vezi","radi_device_id":"dev-1","channel_type":"transcription"})",
      "PUT /api/me/agents/agt-2 " R"({"transcription_config":{"language":"fr"}})",
      "PUT /api/me/agents/agt-1 " R"({"name":"renamed"})",
      "DELETE /api/me/agents/agt-1 ",
  };
  EXPECT_EQ(seen, want);
  // Content-Type is checked only on the methods that carry a JSON body (POST and PUT).
  for (const auto& r : service.http_requests()) {
    if (r.method != "GET" && r.method != "DELETE") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
}

// 401 for an unknown key and 403 both map to rejected; other failures, like 404, come back as
// errors with their texts.
TEST_F(AgentsApi, TokenStatusAndFailures) {
  EXPECT_EQ(*agents::token_status(url, key), agents::TokenStatus::valid);
  EXPECT_EQ(*agents::token_status(url, "zolt_unknown"), agents::TokenStatus::rejected);
  api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(403, "forbidden"));
  EXPECT_EQ(*agents::token_status(url, key), agents::TokenStatus::rejected);
  api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(404, "who?"));
  EXPECT_EQ(agents::token_status(url, key).error(),
            "agent request failed (404): who? — is this device registered? the node must connect to Zolt at least "
            "once first");
  api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(500, "boom"));
  EXPECT_EQ(agents::list(url, key).error(), "agent request failed (500): boom");
  // The limit is 16 MiB; a body one byte longer, 16777217 bytes, is refused.
  api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(200, std::string((16u << 20) + 1, 'x')));
  EXPECT_EQ(agents::list(url, key).error(), "agent request failed: answer exceeds 16 MiB");

  // Refused connection: a port nothing listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const auto dead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";
  ::close(s);
  auto refused = agents::list(dead, key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("agent request failed: ", 0), 0u) << refused.error();

  // Nothing with white space or a control character goes out; no text names it.
  const auto before = service.http_requests().size();
  for (const std::string& bad : std::vector<std::string>{"zolt_a b", "zolt_a\nX-Evil: 1", std::string(4097, 'z')}) {
    auto r = agents::list(url, bad);
    EXPECT_EQ(r.error(),
              "agent request failed: the API token holds white space or a control character, or is longer than "
              "4096 bytes");
  }
  for (const char* id : {"", ".", ".."})
    EXPECT_EQ(agents::delete_agent(url, key, id).error(), std::string("agent request failed: invalid agent id '") + id + "'");
  EXPECT_EQ(service.http_requests().size(), before);
  // An id with "/" and "?" stays one path segment.
  EXPECT_EQ(agents::delete_agent(url, key, "a/../b?c").error().rfind("agent request failed (404)", 0), 0u);
  EXPECT_EQ(service.http_requests().back().target, "/api/me/agents/a%2F..%2Fb%3Fc");
}

TEST(HttpRequest, TlsWithTheTestCaAndRedirectsOnlyWhenAsked) {
  testkit::ServiceOptions o;
  o.tls = true;
  testkit::Service tls(o);
  tls.route("GET", "/moved", [](const testkit::HttpRequest&) {
    auto r = testkit::HttpResponse::text(302, "");
    r.headers.push_back({"Location", "/here"});
    return r;
  });
  tls.route("GET", "/here", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "here"); });
  namespace http = reda_vovu_zira::http;
  // Without the test CA the server is not trusted.
  auto untrusted = http::send({"GET", tls.base_url() + "/here", {}, std::nullopt});
  ASSERT_FALSE(untrusted.ok());
  ::setenv("SSL_CERT_FILE", tls.ca_pem_path().c_str(), 1);  // no other thread reads the environment here
  auto trusted = http::send({"GET", tls.base_url() + "/here", {}, std::nullopt});
  // Without follow_redirects the 302 is returned as it came.
  auto moved = http::send({"GET", tls.base_url() + "/moved", {}, std::nullopt});
  http::Limits follow;
  follow.follow_redirects = true;
  auto followed = http::send({"GET", tls.base_url() + "/moved", {}, std::nullopt}, follow);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->body, "here");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->status, 302);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->body, "here");
}

}  // namespace

}  // namespace agents_client_test
