// Protected HTTP requests before anything is sent: the two JSON forms, the
// admission checks in their order with their exact texts, the raw path, and
// the choice of the grant.
#include "secrets/http.hpp"

#include <gtest/gtest.h>

#include "secrets_testing.hpp"

namespace {
namespace http_request_test {

namespace sec = reda_vovu_zira::secrets;
namespace http = reda_vovu_zira::secrets::http;
using reda_vovu_zira::json::Json;

sec::SecretAlias api_alias() {
  auto a = secrets_testing::alias("api", {"token", "user"});
  auto g = secrets_testing::http_grant("token");
  g.methods = {"GET", "POST"};
  g.paths = {"/v1/items", "/"};
  g.allowed_headers = {"X-Trace", "Accept", "x-other"};
  a.usages.push_back(g);
  return a;
}

http::HttpRequest request(std::string url = "https://api.example.com/v1/items") {
  http::HttpRequest r;
  r.reference = "secret://api/token";
  r.url = std::move(url);
  return r;
}

std::string refusal(const http::HttpRequest& r, const std::vector<sec::SecretAlias>& aliases = {api_alias()}) {
  auto p = http::prepare(r, aliases);
  return p.ok() ? std::string("admitted") : p.error();
}

}  // namespace http_request_test
}  // namespace

using namespace http_request_test;

TEST(HttpRequestJson, ObjectAndArrayFormsDecodeAlike) {
  auto obj = http::from_json(Json::parse(
      R"({"reference":"secret://a/b","url":"https://x.test/","method":"POST","headers":{"B":"2","A":"1"},"body":"hi"})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->method, "POST");
  EXPECT_EQ(obj->headers.begin()->first, "A") << "headers are kept in name order";
  EXPECT_EQ(obj->body, "hi");

  auto arr = http::from_json(Json::parse(R"(["secret://a/b","https://x.test/","POST",{"B":"2","A":"1"},"hi"])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->reference, obj->reference);
  EXPECT_EQ(arr->headers, obj->headers);
  EXPECT_EQ(arr->body, obj->body);

  auto defaults = http::from_json(Json::parse(R"(["secret://a/b","https://x.test/"])"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->method, "GET");
  EXPECT_TRUE(defaults->headers.empty());
  EXPECT_FALSE(defaults->body);
  auto null_body = http::from_json(Json::parse(R"({"reference":"r","url":"u","body":null})"));
  ASSERT_TRUE(null_body.ok());
  EXPECT_FALSE(null_body->body);

  for (const char* bad : {R"(["secret://a/b"])", R"(["r","u","GET",{},null,1])", R"({"url":"u"})",
                          R"({"reference":"r"})", R"({"reference":"r","url":"u","extra":1})",
                          R"({"reference":1,"url":"u"})", R"({"reference":"r","url":"u","method":null})",
                          R"({"reference":"r","url":"u","headers":{"a":1}})", R"({"reference":"r","url":"u","body":3})",
                          R"("text")", R"([])"})
    EXPECT_FALSE(http::from_json(Json::parse(bad)).ok()) << bad;
}

TEST(HttpRequestJson, TextFormRefusesRepeatedMembers) {
  EXPECT_TRUE(http::from_json_text(R"({"reference":"r","url":"u"})").ok());
  EXPECT_FALSE(http::from_json_text(R"({"reference":"r","url":"u","url":"v"})").ok());
  // Parsed arguments keep the last value of a repeated member.
  auto parsed = http::from_json(Json::parse(R"({"reference":"r","url":"u","url":"v"})"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->url, "v");
}

TEST(HttpRequestJson, OutcomeIsStatusThenSuccess) {
  EXPECT_EQ(http::to_json(http::outcome_of(204)).dump(), R"({"status":204,"success":true})");
  EXPECT_EQ(http::to_json(http::outcome_of(304)).dump(), R"({"status":304,"success":false})");
  EXPECT_EQ(http::to_json(http::outcome_of(199)).dump(), R"({"status":199,"success":false})");
  EXPECT_EQ(http::to_json(http::outcome_of(300)).dump(), R"({"status":300,"success":false})");
}

TEST(HttpRequestRawPath, AsWritten) {
  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"https://h/a/b?x#y", "/a/b"}, {"https://h", "/"},          {"https://h?q=/x", "/"},
      {"https://h#/x", "/"},         {"https:/h/a", "/h/a"},       {"https://h/a/../b", "/a/../b"},
      {"https://h/%41", "/%41"},     {"no-scheme/x?y", "/x"},     {"https://h/a?b/c", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::raw_path(c.url), c.path) << c.url;
}

TEST(HttpPrepare, ChecksInOrderWithTheirTexts) {
  const std::string limits(http::kInputLimits), path(http::kPathOrMethod), header(http::kHeaderRefused);
  const std::string policy(http::kNotAllowed);
  auto with = [](auto change) {
    auto r = request();
    change(r);
    return r;
  };
  const std::string base = "https://api.example.com/v1/items";
  auto url_of_size = [&](std::size_t n) { return base + "?q=" + std::string(n - base.size() - 3, 'a'); };
  std::map<std::string, std::string> sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen["X-H" + std::to_string(i)] = "v";
  seventeen = sixteen;
  seventeen["X-H16"] = "v";

  struct Case {
    const char* what;
    http::HttpRequest r;
    std::string expected;
  };
  const Case cases[] = {
      {"admitted", request(), "admitted"},
      {"bad reference first", with([](auto& r) { r.reference = "secret:/api"; r.url = "x\\"; }),
       "malformed secret reference"},
      {"url of 8192 bytes", with([&](auto& r) { r.url = url_of_size(8192); }), "admitted"},
      {"url of 8193 bytes", with([&](auto& r) { r.url = url_of_size(8193); }), limits},
      {"tab", with([](auto& r) { r.url += "?a=\tb"; }), limits},
      {"newline", with([](auto& r) { r.url += "\n"; }), limits},
      {"U+0085 in the query", with([](auto& r) { r.url += "?a=\xC2\x85"; }), limits},
      {"backslash", with([](auto& r) { r.url = "https://api.example.com\\v1/items"; }), limits},
      {"body of 65536", with([](auto& r) { r.body = std::string(65536, 'b'); r.method = "POST"; }), "admitted"},
      {"body of 65537", with([](auto& r) { r.body = std::string(65537, 'b'); }), limits},
      {"17 headers", with([&](auto& r) { r.headers = seventeen; }), limits},
      {"not https", with([](auto& r) { r.url = "http://api.example.com/v1/items"; }),
       "secret destinations require HTTPS without userinfo"},
      {"not a url", with([](auto& r) { r.url = "nothing"; }), "invalid secret destination URL"},
      {"upper-case scheme", with([](auto& r) { r.url = "HTTPS://api.example.com/v1/items"; }), "admitted"},
      {"empty fragment", with([](auto& r) { r.url += "#"; }), path},
      {"fragment", with([](auto& r) { r.url += "#top"; }), path},
      {"dot segment", with([](auto& r) { r.url = "https://api.example.com/v1/x/../items"; }), path},
      {"percent-encoding", with([](auto& r) { r.url = "https://api.example.com/v1/it%65ms"; }), path},
      {"one-slash scheme", with([](auto& r) { r.url = "https:/api.example.com/v1/items"; }), path},
      {"lower-case method", with([](auto& r) { r.method = "post"; }), path},
      {"unknown method", with([](auto& r) { r.method = "TRACE"; }), path},
      {"nothing after the host", with([](auto& r) { r.url = "https://api.example.com"; }), "admitted"},
      {"only a query", with([](auto& r) { r.url = "https://api.example.com?x=1"; }), "admitted"},
      {"alias missing", with([](auto& r) { r.reference = "secret://other/token"; }), "secret alias is not available"},
      {"reserved header", with([](auto& r) { r.headers["Authorization"] = "x"; }),
       "HTTP header could override authentication or routing"},
      {"names equal but for case", with([](auto& r) { r.headers = {{"X-Trace", "1"}, {"x-trace", "2"}}; }), header},
      {"value of 4096", with([](auto& r) { r.headers["Accept"] = std::string(4096, 'a'); }), "admitted"},
      {"value of 4097", with([](auto& r) { r.headers["Accept"] = std::string(4097, 'a'); }), header},
      {"value with newline", with([](auto& r) { r.headers["Accept"] = "a\nb"; }), header},
      {"value with DEL", with([](auto& r) { r.headers["Accept"] = "a\x7f"; }), header},
      {"value with tab", with([](auto& r) { r.headers["Accept"] = "a\tb"; }), "admitted"},
      {"header the grant does not allow", with([](auto& r) { r.headers["X-Unknown"] = "1"; }), policy},
      {"16 headers, not all allowed", with([&](auto& r) { r.headers = sixteen; }), policy},
      {"path not granted", with([](auto& r) { r.url = "https://api.example.com/v2"; }), policy},
      {"method not granted", with([](auto& r) { r.method = "DELETE"; }), policy},
      {"other origin", with([](auto& r) { r.url = "https://api.example.com:8443/v1/items"; }), policy},
      {"field not granted", with([](auto& r) { r.reference = "secret://api/user"; }), policy},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.r), c.expected) << c.what;
}

TEST(HttpPrepare, CredentialHeaderFromTheCallerMatchesNoGrant) {
  auto a = secrets_testing::alias("api", {"token"});
  auto g = secrets_testing::http_grant("token");
  g.auth = sec::http_policy::HttpAuth::header("token", "X-Api-Key");
  g.allowed_headers = {"Accept"};
  a.usages.push_back(g);
  auto r = request();
  r.headers["x-API-key"] = "mine";
  EXPECT_EQ(refusal(r, {a}), http::kNotAllowed);
}

TEST(HttpPrepare, FirstAdmittingGrantInUsageOrderIsChosen) {
  auto a = secrets_testing::alias("api", {"token"});
  auto narrow = secrets_testing::http_grant("token");
  narrow.methods = {"POST"};
  auto first = secrets_testing::http_grant("token");
  first.auth = sec::http_policy::HttpAuth::header("token", "X-Key");
  auto second = secrets_testing::http_grant("token");
  a.usages = {narrow, secrets_testing::browser_grant(), first, second};
  std::vector<sec::SecretAlias> aliases = {secrets_testing::alias("other", {"token"}), a, api_alias()};
  aliases[2].alias = "api";  // a later alias of the same name is never used

  auto p = http::prepare(request(), aliases);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->grant, first);
  EXPECT_EQ(p->alias, a);
  EXPECT_EQ(p->url.href(), "https://api.example.com/v1/items");
}
