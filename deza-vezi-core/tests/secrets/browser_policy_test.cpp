// Browser grants: the acceptance rules in order, the selector rule, the
// preflight grant, and the strict JSON form.
#include "secrets/browser_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "secrets_testing.hpp"

namespace browser_policy_test {

namespace bp = reda_vovu_zira::secrets::browser_policy;
namespace hp = reda_vovu_zira::secrets::http_policy;
using reda_vovu_zira::json::Json;
using secrets_testing::browser_grant;

TEST(BrowserGrant, AcceptanceRulesInOrder) {
  const std::vector<std::string> fields = {"username", "password", "otp"};
  // kPages is the message for every page or submit URL that passes the basic URL checks but is not
  // an exact HTTPS page on the granted origin.
  const char* kPages = "browser pages require exact HTTPS URLs on the granted origin";
  const char* kPolicy = "invalid protected browser policy";
  struct Case {
    const char* what;
    std::function<void(bp::BrowserGrant&)> edit;
    const char* error;
  };
  // Each case breaks one rule of the otherwise valid browser_grant(), and the error must match
  // exactly, so the order in which validate applies its checks decides the message. The limits
  // traced here: four bindings at most, sixteen actions, a 512-byte selector. Only "/" is accepted
  // as a root page, and host case, an explicit :443, a query and a fragment are all refused. An
  // origin with a path fails with an HTTP-grant message.
  const Case cases[] = {
      {"the plain grant", [](auto&) {}, nullptr},
      {"root page", [](auto& g) { g.page_url = "https://login.example.com/"; }, nullptr},
      {"server with a space", [](auto& g) { g.server = "my browser"; }, kPolicy},
      {"field not selected", [](auto& g) { g.field = "pin"; }, kPolicy},
      {"no bindings", [](auto& g) { g.bindings.clear(); }, kPolicy},
      {"five bindings", [](auto& g) { g.bindings.assign(5, {"password", "#p"}); }, kPolicy},
      {"seventeen actions", [](auto& g) { g.actions.assign(17, {"a", "b"}); }, kPolicy},
      {"blank form selector", [](auto& g) { g.form_selector = "   "; }, kPolicy},
      {"513-byte form selector", [](auto& g) { g.form_selector = std::string(513, 'f'); }, kPolicy},
      {"page over http", [](auto& g) { g.page_url = "http://login.example.com/signin"; }, "secret destinations require HTTPS without userinfo"},
      {"page with user", [](auto& g) { g.page_url = "https://u@login.example.com/signin"; }, "secret destinations require HTTPS without userinfo"},
      {"page not a URL", [](auto& g) { g.page_url = "signin"; }, "invalid secret destination URL"},
      {"page path percent-encoded", [](auto& g) { g.page_url = "https://login.example.com/sign%20in"; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"page path with //", [](auto& g) { g.page_url = "https://login.example.com//signin"; }, "HTTP grants require explicit paths without encoding or traversal"},
      {"origin with a path (preflight)", [](auto& g) { g.origin = "https://login.example.com/x"; }, "HTTP grants require an exact HTTPS origin"},
      {"page as bare origin", [](auto& g) { g.page_url = "https://login.example.com"; }, kPages},
      {"page host in capitals", [](auto& g) { g.page_url = "https://LOGIN.example.com/signin"; }, kPages},
      {"page with :443", [](auto& g) { g.page_url = "https://login.example.com:443/signin"; }, kPages},
      {"page with query", [](auto& g) { g.page_url = "https://login.example.com/signin?next=1"; }, kPages},
      {"page with fragment", [](auto& g) { g.page_url = "https://login.example.com/signin#top"; }, kPages},
      {"page on another port", [](auto& g) { g.page_url = "https://login.example.com:8443/signin"; }, kPages},
      {"submit on another origin", [](auto& g) { g.submit_url = "https://evil.example.com/session"; }, kPages},
      {"two bindings of one field", [](auto& g) { g.bindings = {{"password", "#a"}, {"password", "#b"}}; }, "browser bindings require distinct selected fields and selectors"},
      {"two bindings of one selector", [](auto& g) { g.bindings = {{"username", "#a"}, {"password", "#a"}}; }, "browser bindings require distinct selected fields and selectors"},
      {"binding of an unselected field", [](auto& g) { g.bindings.push_back({"pin", "#pin"}); }, "browser bindings require distinct selected fields and selectors"},
      {"reference field not bound", [](auto& g) { g.field = "otp"; }, "browser reference field must be bound to the form"},
      {"action name with a space", [](auto& g) { g.actions = {{"log out", "a"}}; }, "browser actions require unique names and local selectors"},
      {"two actions of one name", [](auto& g) { g.actions = {{"go", "a"}, {"go", "b"}}; }, "browser actions require unique names and local selectors"},
      {"action selector with a tab", [](auto& g) { g.actions = {{"go", "a\tb"}}; }, "browser actions require unique names and local selectors"},
  };
  for (const auto& c : cases) {
    auto g = browser_grant();
    c.edit(g);
    // validate receives the alias's selected fields. "pin" is not among them; "otp" is selected
    // but no binding uses it.
    auto r = g.validate(fields);
    if (c.error == nullptr)
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    else
      EXPECT_TRUE(!r.ok() && r.error() == c.error) << c.what << ": " << (r.ok() ? "valid" : r.error());
  }
}

TEST(BrowserGrant, SelectorRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly 512 bytes is accepted and 513 is refused. Empty text, or text made only of whitespace
  // (including Unicode space), counts as blank. Leading and trailing spaces are allowed around a
  // selector, but a tab, a newline or a Unicode line break inside it is refused.
  const Case cases[] = {
      {std::string(512, 's'), true},
      {std::string(513, 's'), false},
      {"", false},
      {" \t", false},
      {"\xe3\x80\x80", false},          // U+3000 only
      {"  #login  ", true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\xc2\x85" "b", false},          // U+0085
      {"input[name=\"user\"]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::selector(c.text), c.ok) << c.text;
}

TEST(BrowserGrant, PreflightGrantCarriesOriginPathAndTrust) {
  auto g = browser_grant();
  // A bare origin as page_url is refused by validate, yet preflight_grant succeeds here, so it
  // does not apply the page rule.
  g.page_url = "https://login.example.com";
  g.allow_private = true;
  g.ca_pem = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----";
  // The expected grant is a HEAD-only request to "/" on the same origin. It uses bearer auth on
  // password, keeps allow_private and ca_pem, and allows no extra headers.
  auto p = g.preflight_grant();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->origin, g.origin);
  EXPECT_EQ(p->methods, std::vector<std::string>{"HEAD"});
  EXPECT_EQ(p->paths, std::vector<std::string>{"/"});
  EXPECT_TRUE(p->auth == hp::HttpAuth::bearer("password"));
  EXPECT_TRUE(p->allow_private);
  EXPECT_EQ(p->ca_pem, g.ca_pem);
  EXPECT_TRUE(p->allowed_headers.empty());
}

TEST(BrowserGrant, JsonFormDefaultsAndStrictness) {
  // The JSON leaves out actions, allow_private and ca_pem; the reader fills in an empty list,
  // false and absent.
  auto read = bp::from_json_text(R"({"server":"b","field":"p","origin":"https://x.example","page_url":"https://x.example/",)"
                                 R"("submit_url":"https://x.example/s","form_selector":"form","bindings":[{"field":"p","selector":"#p"}]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->actions.empty());
  EXPECT_FALSE(read->allow_private);
  EXPECT_FALSE(read->ca_pem);
  auto written = reda_vovu_zira::json::compact(bp::to_json(*read));
  // The writer puts actions and allow_private last, as explicit values, and omits ca_pem while it
  // is absent.
  EXPECT_NE(written.find(R"("actions":[],"allow_private":false})"), std::string::npos) << written;

  // `kind` is not part of a browser grant's own JSON, so it is refused and named in the error.
  auto with_kind = bp::from_json_text(R"({"kind":"browser","server":"b"})");
  ASSERT_FALSE(with_kind.ok());
  EXPECT_NE(with_kind.error().find("`kind`"), std::string::npos) << with_kind.error();
  // An unknown key inside a binding is refused by name, even though the origin and URLs in this
  // text are not valid URLs.
  auto binding_extra = bp::from_json(Json::parse(
      R"({"server":"b","field":"p","origin":"o","page_url":"p","submit_url":"s","form_selector":"f","bindings":[{"field":"p","selector":"#p","x":1}]})"));
  ASSERT_FALSE(binding_extra.ok());
  EXPECT_NE(binding_extra.error().find("`x`"), std::string::npos);

  // Equality is order-sensitive: reordered actions differ.
  auto a = browser_grant(), b = browser_grant();
  a.actions = {{"one", "#1"}, {"two", "#2"}};
  b.actions = {{"two", "#2"}, {"one", "#1"}};
  EXPECT_FALSE(a == b);
}

}  // namespace browser_policy_test
