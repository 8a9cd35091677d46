// HTTP grants: the grant check with its texts in order, the request and
// header questions, and the JSON forms (object, array, strict keys).
#include "secrets/http_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "secrets/policy.hpp"
#include "secrets_testing.hpp"

namespace http_policy_test {

namespace hp = reda_vovu_zira::secrets::http_policy;
namespace policy = reda_vovu_zira::secrets::policy;
using reda_vovu_zira::json::Json;
using secrets_testing::http_grant;

namespace {

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

std::vector<std::string> n_times(std::size_t n, const std::string& s) { return std::vector<std::string>(n, s); }

}  // namespace

TEST(HttpGrant, ValidateTable) {
  const std::vector<std::string> fields = {"token", "user", "pass"};
  struct Case {
    const char* what;
    std::function<void(hp::HttpGrant&)> edit;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"the plain grant", [](auto&) {}, nullptr},
      {"origin with trailing slash", [](auto& g) { g.origin = "https://api.example.com/"; }, nullptr},
      {"upper-case host and port 443", [](auto& g) { g.origin = "https://API.Example.com:443"; }, nullptr},
      {"other port", [](auto& g) { g.origin = "https://api.example.com:8443"; }, nullptr},
      {"origin with a path", [](auto& g) { g.origin = "https://api.example.com/v1"; }, "HTTP grants require an exact HTTPS origin"},
      {"origin with empty query", [](auto& g) { g.origin = "https://api.example.com/?"; }, "HTTP grants require an exact HTTPS origin"},
      {"origin with empty fragment", [](auto& g) { g.origin = "https://api.example.com#"; }, "HTTP grants require an exact HTTPS origin"},
      {"http origin", [](auto& g) { g.origin = "http://api.example.com"; }, "secret destinations require HTTPS without userinfo"},
      {"origin with user", [](auto& g) { g.origin = "https://me@api.example.com"; }, "secret destinations require HTTPS without userinfo"},
      {"origin not a URL", [](auto& g) { g.origin = "api.example.com"; }, "invalid secret destination URL"},
      {"lower-case method", [](auto& g) { g.methods = {"get"}; }, "HTTP grants require explicit supported methods"},
      {"no methods", [](auto& g) { g.methods = {}; }, "HTTP grants require explicit supported methods"},
      {"seven GETs", [](auto& g) { g.methods = n_times(7, "GET"); }, nullptr},
      {"eight methods", [](auto& g) { g.methods = n_times(8, "GET"); }, "HTTP grants require explicit supported methods"},
      {"root and dot-led segment", [](auto& g) { g.paths = {"/", "/a/", "/.well-known/x"}; }, nullptr},
      {"path of 1024 bytes", [](auto& g) { g.paths = {"/" + std::string(1023, 'a')}; }, nullptr},
      {"path of 1025 bytes", [](auto& g) { g.paths = {"/" + std::string(1024, 'a')}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"empty path", [](auto& g) { g.paths = {""}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"relative path", [](auto& g) { g.paths = {"v1"}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"double slash", [](auto& g) { g.paths = {"/a//b"}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"dot-dot segment", [](auto& g) { g.paths = {"/a/../b"}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"percent", [](auto& g) { g.paths = {"/a%20b"}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"question mark", [](auto& g) { g.paths = {"/a?b"}; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"32 paths", [](auto& g) { g.paths = n_times(32, "/x"); }, nullptr},
      {"33 paths", [](auto& g) { g.paths = n_times(33, "/x"); }, "HTTP grants require explicit paths without encoding or traversal"},
      {"bearer field not selected", [](auto& g) { g.auth = hp::HttpAuth::bearer("other"); }, "HTTP authentication must use selected secret fields"},
      {"bearer field differs in case", [](auto& g) { g.auth = hp::HttpAuth::bearer("Token"); }, "HTTP authentication must use selected secret fields"},
      {"basic with one field twice", [](auto& g) { g.auth = hp::HttpAuth::basic("pass", "pass"); }, nullptr},
      {"basic user field missing", [](auto& g) { g.auth = hp::HttpAuth::basic("pass", "login"); }, "HTTP authentication must use selected secret fields"},
      {"header named Authorization", [](auto& g) { g.auth = hp::HttpAuth::header("token", "AUTHORIZATION"); }, "HTTP header could override authentication or routing"},
      {"api key header", [](auto& g) { g.auth = hp::HttpAuth::header("token", "x-api-key"); }, nullptr},
      {"api key header also allowed", [](auto& g) { g.auth = hp::HttpAuth::header("token", "x-api-key"); g.allowed_headers = {"X-API-Key"}; }, "authentication headers cannot be supplied by the caller"},
      {"16 allowed headers", [](auto& g) { g.allowed_headers = n_times(16, "x-a"); }, nullptr},
      {"17 allowed headers", [](auto& g) { g.allowed_headers = n_times(17, "x-a"); }, "too many permitted HTTP request headers"},
      {"x-forwarded- prefix", [](auto& g) { g.allowed_headers = {"X-Forwarded-For"}; }, "HTTP header could override authentication or routing"},
      {"proxy- prefix", [](auto& g) { g.allowed_headers = {"Proxy-Authorization"}; }, "HTTP header could override authentication or routing"},
      {"x-rewrite- prefix", [](auto& g) { g.allowed_headers = {"x-rewrite-url"}; }, "HTTP header could override authentication or routing"},
      {"method override", [](auto& g) { g.allowed_headers = {"X-HTTP-Method-Override"}; }, "HTTP header could override authentication or routing"},
      {"bare words proxy and x-forwarded", [](auto& g) { g.allowed_headers = {"proxy", "x-forwarded"}; }, nullptr},
      {"128-byte header name", [](auto& g) { g.allowed_headers = {std::string(128, 'h')}; }, nullptr},
      {"129-byte header name", [](auto& g) { g.allowed_headers = {std::string(129, 'h')}; }, "HTTP header could override authentication or routing"},
      {"header name with a space", [](auto& g) { g.allowed_headers = {"x a"}; }, "HTTP header could override authentication or routing"},
      {"certificate with blank lines around", [](auto& g) { g.ca_pem = "\n\n  " + kPem + "\n\n"; }, nullptr},
      {"two certificates", [](auto& g) { g.ca_pem = kPem + "\n" + kPem; }, "supply one public CA certificate, not a private key or a bundle"},
      {"private key", [](auto& g) { g.ca_pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"; }, "supply one public CA certificate, not a private key or a bundle"},
      {"26 bytes", [](auto& g) { g.ca_pem = std::string(26, 'x'); }, "supply one public CA certificate, not a private key or a bundle"},
      {"present but empty", [](auto& g) { g.ca_pem = ""; }, "supply one public CA certificate, not a private key or a bundle"},
  };
  for (const auto& c : cases) {
    auto g = http_grant();
    c.edit(g);
    auto r = g.validate(fields);
    if (c.error == nullptr)
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    else
      EXPECT_TRUE(!r.ok() && r.error() == c.error) << c.what << ": " << (r.ok() ? "valid" : r.error());
  }
}

TEST(HttpGrant, AllowsMatchesFieldMethodPathAndOrigin) {
  auto g = http_grant("pass");
  g.auth = hp::HttpAuth::basic("pass", "user");
  g.origin = "https://API.example.com:443";
  g.methods = {"GET", "POST"};
  struct Case {
    const char* field;
    const char* method;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"pass", "GET", "https://api.example.com/v1/items", true},
      {"pass", "POST", "https://api.example.com:443/v1/items?page=2#x", true},
      {"user", "GET", "https://api.example.com/v1/items", false},  // the user-name field does not qualify
      {"pass", "get", "https://api.example.com/v1/items", false},
      {"pass", "GET", "https://api.example.com/v1/items/", false},
      {"pass", "GET", "https://api.example.com:8443/v1/items", false},
      {"pass", "GET", "https://other.example.com/v1/items", false},
  };
  for (const auto& c : cases) {
    auto u = policy::https_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(g.allows(c.field, c.method, *u), c.allowed) << c.field << " " << c.method << " " << c.url;
  }
  auto on_port = http_grant();
  on_port.origin = "https://api.example.com:8443";
  EXPECT_TRUE(on_port.allows("token", "GET", *policy::https_url("https://api.example.com:8443/v1/items")));
  EXPECT_FALSE(on_port.allows("token", "GET", *policy::https_url("https://api.example.com/v1/items")));
  auto broken = http_grant();
  broken.origin = "nonsense";
  EXPECT_FALSE(broken.allows("token", "GET", *policy::https_url("https://api.example.com/v1/items")));
}

TEST(HttpGrant, AllowsHeaderAdmitsFiveAlwaysAndListedNamesInAnyCase) {
  auto g = http_grant();
  for (const char* name : {"Accept", "CONTENT-TYPE", "if-match", "If-None-Match", "Idempotency-Key"})
    EXPECT_TRUE(g.allows_header(name)) << name;
  EXPECT_FALSE(g.allows_header("x-trace"));
  g.allowed_headers = {"X-Trace"};
  EXPECT_TRUE(g.allows_header("x-TRACE"));
  EXPECT_FALSE(g.allows_header("x-trace-id"));
}

TEST(HttpGrant, AuthFieldsOrder) {
  EXPECT_EQ(hp::HttpAuth::basic("pass", "user").fields(), (std::vector<std::string>{"user", "pass"}));
  EXPECT_EQ(hp::HttpAuth::basic("pass", "pass").fields(), (std::vector<std::string>{"pass"}));
  EXPECT_EQ(hp::HttpAuth::header("k", "x-key").fields(), (std::vector<std::string>{"k"}));
}

TEST(HttpGrant, JsonFormsRoundTripAndRefuseStrangers) {
  auto g = http_grant();
  g.auth = hp::HttpAuth::header("token", "x-api-key");
  g.allowed_headers = {"x-trace"};
  Json j = hp::to_json(g);
  EXPECT_EQ(reda_vovu_zira::json::compact(j),
            R"({"origin":"https://api.example.com","methods":["GET"],"paths":["/v1/items"],)"
            R"("auth":{"mode":"header","field":"token","name":"x-api-key"},"allow_private":false,)"
            R"("allowed_headers":["x-trace"]})");
  auto back = hp::from_json(j);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == g);
  g.ca_pem = kPem;
  EXPECT_EQ(hp::to_json(g).back(), Json(kPem));

  // The array forms: four required values, later ones defaulted; auth as [mode, values...].
  auto arr = hp::from_json(Json::parse(R"(["https://a.example", ["GET"], ["/"], ["basic", "p", "u"], true])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_TRUE(arr->allow_private);
  EXPECT_TRUE(arr->auth == hp::HttpAuth::basic("p", "u"));
  EXPECT_TRUE(arr->allowed_headers.empty());

  struct Bad {
    const char* text;
    const char* names;  // the refusal names this
  };
  const Bad bad[] = {
      {R"({"origin":"https://a.example","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"t"},"kind":"http"})", "`kind`"},
      {R"({"origin":"https://a.example","methods":["GET"],"paths":["/"]})", "`auth`"},
      {R"({"origin":"https://a.example","methods":["GET"],"paths":["/"],"auth":{"mode":"digest","field":"t"}})", "`digest`"},
      {R"({"origin":"https://a.example","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"t","name":"x"}})", "`name`"},
      {R"({"origin":"https://a.example","methods":"GET","paths":["/"],"auth":{"mode":"bearer","field":"t"}})", "expected a sequence"},
      {R"({"methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"t"}})", "`origin`"},
  };
  for (const auto& b : bad) {
    auto r = hp::from_json(Json::parse(b.text));
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().find(b.names), std::string::npos) << r.error();
    // The command line's reader hides the detail.
    auto cli = hp::from_json_text(b.text);
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(cli.error(), "invalid HTTP policy JSON");
  }
  EXPECT_EQ(hp::from_json_text(R"({"origin":"a","origin":"b"})").error(), "invalid HTTP policy JSON");
}

}  // namespace http_policy_test
