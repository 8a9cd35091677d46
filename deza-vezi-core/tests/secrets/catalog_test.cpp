// The catalog: validation with its texts in order, the live catalog kept on
// a failed replacement, the end of a browser session whose alias changed,
// and the value-free listing.
#include "secrets/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "secrets/browser_session.hpp"
#include "secrets_testing.hpp"

namespace secrets_catalog_test {

namespace sec = reda_vovu_zira::secrets;
namespace hp = reda_vovu_zira::secrets::http_policy;
using reda_vovu_zira::Status;
using reda_vovu_zira::json::compact;
using secrets_testing::alias;
using secrets_testing::browser_grant;
using secrets_testing::drive;
using secrets_testing::http_grant;

namespace {

const std::string kNativeLocator = "native://0123456789abcdef0123456789abcdef";

std::vector<sec::SecretAlias> many(std::size_t n) {
  std::vector<sec::SecretAlias> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(alias("a" + std::to_string(i)));
  return out;
}

std::string error_of(const Status& s) { return s.ok() ? std::string("valid") : s.error(); }

// A session without a gate guard (so ending it starts no clean-up), and a
// way to tell whether it was ended.
std::unique_ptr<sec::browser_session::Session> bare_session(const sec::SecretAlias& a,
                                                            std::weak_ptr<const int>& token) {
  static auto* io = new boost::asio::io_context();
  auto s = std::make_unique<sec::browser_session::Session>(io->get_executor(), "secret://web/password", a,
                                                           sec::browser_policy::BrowserGrant{},
                                                           reda_vovu_zira::mcp::execution::ProtectedBrowserPeer{},
                                                           reda_vovu_zira::rt::WriteGuard());
  s->guard.reset();
  token = s->liveness_token;
  return s;
}

}  // namespace

TEST(Catalog, ValidationTable) {
  using List = std::vector<sec::SecretAlias>;
  auto one = [](std::function<void(sec::SecretAlias&)> edit) {
    auto a = alias("web");
    edit(a);
    return List{a};
  };
  auto native = [](sec::SecretAlias& a) {
    a.provider = sec::provider::ProviderKind::native;
    a.locator = kNativeLocator;
  };
  struct Case {
    const char* what;
    List list;
    const char* error;
  };
  List a_and_A = {alias("a"), alias("A")};
  List twice = {alias("a"), alias("a")};
  const Case cases[] = {
      {"empty catalog", {}, nullptr},
      {"256 aliases", many(256), nullptr},
      {"257 aliases before anything else", [] { auto l = many(257); l[0].fields.clear(); return l; }(), "secret catalog exceeds 256 aliases"},
      {"a and A", a_and_A, nullptr},
      {"a twice", twice, "secret aliases must have unique, valid names"},
      {"name with a space", one([](auto& a) { a.alias = "my web"; }), "secret aliases must have unique, valid names"},
      {"name of 129 bytes", one([](auto& a) { a.alias = std::string(129, 'n'); }), "secret aliases must have unique, valid names"},
      {"no fields", one([](auto& a) { a.fields.clear(); }), "secret alias needs 1-64 fields and at most 64 usage rules"},
      {"65 fields", one([](auto& a) { a.fields.clear(); for (int i = 0; i < 65; ++i) a.fields.push_back("f" + std::to_string(i)); }), "secret alias needs 1-64 fields and at most 64 usage rules"},
      {"64 fields, 64 rules", one([](auto& a) { a.fields.clear(); for (int i = 0; i < 64; ++i) a.fields.push_back("f" + std::to_string(i)); a.usages.assign(64, http_grant("f0")); }), nullptr},
      {"65 rules", one([](auto& a) { a.usages.assign(65, http_grant("password")); }), "secret alias needs 1-64 fields and at most 64 usage rules"},
      {"field twice", one([](auto& a) { a.fields = {"x", "x"}; }), "secret fields must be valid and unique"},
      {"field a//b", one([](auto& a) { a.fields = {"a//b"}; }), "secret fields must be valid and unique"},
      {"bare op://", one([](auto& a) { a.locator = "op://"; }), nullptr},
      {"OP:// upper case", one([](auto& a) { a.locator = "OP://Vault/Item"; }), "invalid 1Password item locator"},
      {"op:/ one slash", one([](auto& a) { a.locator = "op:/Vault"; }), "invalid 1Password item locator"},
      {"empty locator", one([](auto& a) { a.locator = ""; }), "invalid 1Password item locator"},
      {"1025-byte locator", one([](auto& a) { a.locator = "op://" + std::string(1020, 'v'); }), "invalid 1Password item locator"},
      {"locator with a tab", one([](auto& a) { a.locator = "op://V/\tI"; }), "invalid 1Password item locator"},
      {"locator with a line feed", one([](auto& a) { a.locator = "op://V/I\n"; }), "invalid 1Password item locator"},
      {"valid native", one(native), nullptr},
      {"native with upper-case digits", one([&](auto& a) { native(a); a.locator = "native://0123456789ABCDEF0123456789abcdef"; }), "invalid native secret locator"},
      {"native with 31 digits", one([&](auto& a) { native(a); a.locator.pop_back(); }), "invalid native secret locator"},
      {"native with account", one([&](auto& a) { native(a); a.account = "team"; }), "native secrets do not accept an external account"},
      {"http grant error passes through", one([](auto& a) { auto g = http_grant("password"); g.methods = {}; a.usages = {g}; }), "HTTP grants require explicit supported methods"},
      {"two http rules for one field", one([](auto& a) { a.usages = {http_grant("password"), http_grant("password")}; }), nullptr},
      {"two browser rules for one field", one([](auto& a) { auto other = browser_grant(); other.origin = "https://other.example.com"; other.page_url = "https://other.example.com/"; other.submit_url = "https://other.example.com/s"; a.usages = {browser_grant(), other}; }), "configure exactly one browser policy per reference field"},
      {"browser rule error passes through", one([](auto& a) { auto g = browser_grant(); g.server = "a b"; a.usages = {g}; }), "invalid protected browser policy"},
  };
  for (const auto& c : cases) {
    auto r = sec::validate_catalog(c.list);
    if (c.error == nullptr)
      EXPECT_TRUE(r.ok()) << c.what << ": " << error_of(r);
    else
      EXPECT_EQ(error_of(r), c.error) << c.what;
  }
}

TEST(Catalog, SetCatalogKeepsTheOldOneOnErrorAndEndsChangedSessions) {
  auto web = alias("web");
  web.usages = {browser_grant()};
  auto api = alias("api", {"token"});
  api.usages = {http_grant()};
  ASSERT_TRUE(drive(sec::set_catalog({web, api})).ok());

  auto& slot = sec::browser_session::active();
  std::weak_ptr<const int> token;
  slot.session = bare_session(web, token);

  // An invalid list changes nothing.
  auto bad = alias("bad");
  bad.fields.clear();
  auto refused = drive(sec::set_catalog({bad}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "secret alias needs 1-64 fields and at most 64 usage rules");
  EXPECT_EQ(sec::catalog().aliases.size(), 2u);
  EXPECT_FALSE(token.expired());

  // The session's alias unchanged (another alias changed): the session stays.
  auto api2 = api;
  api2.label = "changed";
  ASSERT_TRUE(drive(sec::set_catalog({api2, web})).ok());
  EXPECT_FALSE(token.expired());
  EXPECT_TRUE(slot.session != nullptr);

  // Only the label of the session's alias changed: the session ends.
  auto web2 = web;
  web2.label = "";
  ASSERT_TRUE(drive(sec::set_catalog({api2, web2})).ok());
  EXPECT_TRUE(token.expired());
  EXPECT_TRUE(slot.session == nullptr);
  ASSERT_EQ(sec::catalog().aliases.size(), 2u);
  EXPECT_TRUE(sec::eq(sec::catalog().aliases[1], web2));
  ASSERT_TRUE(drive(sec::set_catalog({})).ok());
}

TEST(Catalog, ListingShowsNoProviderLocatorAccountOrCertificate) {
  auto web = alias("web");
  auto g = browser_grant();
  g.ca_pem = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----";
  web.usages = {g};
  web.account = "team-account";
  web.url = "https://example.com";
  auto bare = alias("bare");
  bare.label = "Bare";
  ASSERT_TRUE(drive(sec::set_catalog({web, bare})).ok());
  auto entries = drive(sec::listing());
  ASSERT_EQ(entries.size(), 2u);
  auto text = compact(sec::to_json(entries));
  EXPECT_EQ(text.find("ca_pem"), std::string::npos);
  EXPECT_EQ(text.find("op://"), std::string::npos);
  EXPECT_EQ(text.find("team-account"), std::string::npos);
  EXPECT_EQ(text.find("provider"), std::string::npos);
  auto first = sec::to_json(entries[0]);
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"usages", "needs_configuration", "alias", "fields", "url", "label"}));
  EXPECT_EQ(first["needs_configuration"], false);
  EXPECT_EQ(first["usages"][0]["kind"], "browser");
  auto second = sec::to_json(entries[1]);
  EXPECT_EQ(second["needs_configuration"], true);
  EXPECT_EQ(second["url"], nullptr);
  EXPECT_EQ(second["label"], "Bare");
  // The live catalog itself keeps the certificate.
  EXPECT_TRUE(std::get<sec::browser_policy::BrowserGrant>(sec::catalog().aliases[0].usages[0]).ca_pem);
  ASSERT_TRUE(drive(sec::set_catalog({})).ok());
}

}  // namespace secrets_catalog_test
