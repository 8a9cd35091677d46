// Secret aliases: reading the `secrets` array of config.toml, the TOML and
// JSON writers, equality, and the choice of the HTTP grant for a request.
#include "secrets/alias.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "secrets/policy.hpp"
#include "secrets/record_reader.hpp"
#include "secrets_testing.hpp"
#include "toml/document.hpp"
#include "toml/write.hpp"

namespace alias_test {

namespace sec = reda_vovu_zira::secrets;
namespace hp = reda_vovu_zira::secrets::http_policy;
namespace toml = reda_vovu_zira::toml;
using reda_vovu_zira::Result;
using reda_vovu_zira::json::Json;
using reda_vovu_zira::json::compact;
using secrets_testing::alias;
using secrets_testing::browser_grant;
using secrets_testing::http_grant;

namespace {

// Parses the text as TOML and hands the root's `secrets` entry to aliases_from_toml. A TOML syntax
// error is passed back unchanged, so the cases below see parse errors and alias errors through the
// same Result.
Result<std::vector<sec::SecretAlias>> read(const std::string& text) {
  auto doc = toml::Document::parse(text);
  if (!doc) return std::move(doc).take_error();
  return sec::aliases_from_toml(doc->root().find("secrets"));
}

// A document holding `aliases` as the `secrets` array of tables.
std::string document_of(const std::vector<sec::SecretAlias>& aliases) {
  // Starts from an empty document and replaces its `secrets` key with the tables from to_toml, so
  // the rendered text is exactly what read() will parse back. A failed replace is reported through
  // EXPECT and does not stop the test.
  auto doc = toml::Document::parse("");
  auto tables = sec::to_toml(aliases);
  EXPECT_TRUE(doc->replace_tables({}, "secrets", tables).ok());
  return doc->render();
}

}  // namespace

TEST(SecretAlias, ReadsTheSmallestTableAndBothLayouts) {
  // The smallest accepted table has alias, provider, locator and an empty fields list. Every
  // optional part comes back empty or absent.
  auto minimal = read("[[secrets]]\nalias = \"mail\"\nprovider = \"native\"\nlocator = \"native://x\"\nfields = []\n");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  ASSERT_EQ(minimal->size(), 1u);
  const auto& a = minimal->front();
  EXPECT_EQ(a.provider, sec::provider::ProviderKind::native);
  EXPECT_TRUE(a.fields.empty() && a.usages.empty() && !a.url && !a.label && !a.account);

  // The same two aliases are written here as arrays of tables, with `[[secrets.usages]]` and auth
  // as an inline table. The next text writes them fully inline, with auth as a two-element array.
  // The unknown `ignored_key` at the alias level does not make this text fail.
  auto tables = read(R"(
[[secrets]]
alias = "api"
provider = "one_password"
locator = "op://Vault/Api"
fields = ["token"]
label = ""
ignored_key = 5
[[secrets.usages]]
kind = "http"
origin = "https://api.example.com"
methods = ["GET"]
paths = ["/v1/items"]
auth = { mode = "bearer", field = "token" }
[[secrets]]
alias = "web"
provider = "one_password"
locator = "op://Vault/Web"
fields = ["username", "password"]
)");
  auto inline_form = read(R"(
secrets = [
  { alias = "api", provider = "one_password", locator = "op://Vault/Api", fields = ["token"], label = "", usages = [
    { kind = "http", origin = "https://api.example.com", methods = ["GET"], paths = ["/v1/items"], auth = ["bearer", "token"] } ] },
  { alias = "web", provider = "one_password", locator = "op://Vault/Web", fields = ["username", "password"] },
]
)");
  ASSERT_TRUE(tables.ok()) << tables.error();
  ASSERT_TRUE(inline_form.ok()) << inline_form.error();
  // Equal results show that the layout makes no difference to the reader, and that auth as a table
  // and auth as a [mode, field] array decode to the same value.
  EXPECT_TRUE(*tables == *inline_form);
  ASSERT_EQ(tables->size(), 2u);
  // An explicit empty label is kept as an empty string; it is not treated as absent.
  EXPECT_EQ((*tables)[0].label, std::optional<std::string>(""));
  ASSERT_EQ((*tables)[0].usages.size(), 1u);
  EXPECT_TRUE(std::get<hp::HttpGrant>((*tables)[0].usages[0]) == http_grant());
}

TEST(SecretAlias, RefusalsNameTheKeyOrValue) {
  // Without `fields`, head alone is the first refusal case. The usage cases append `fields` to it.
  const std::string head = "[[secrets]]\nalias = \"a\"\nprovider = \"one_password\"\nlocator = \"op://V/I\"\n";
  // This usage has no `kind` line; each case appends its own kind line after it.
  const std::string usage = "[[secrets.usages]]\norigin = \"https://a.example\"\nmethods = [\"GET\"]\npaths = [\"/\"]\n"
                            "auth = { mode = \"bearer\", field = \"f\" }\n";
  struct Case {
    std::string text;
    const char* names;
  };
  // Each text must be refused, and its error must contain the fragment: either the offending key
  // in backticks, or the value with its TOML type (the string element then 2 in fields gives
  // "integer `2`"). Provider names are matched exactly, so "1password", "onepassword" and "Native"
  // all fail. Unlike at the alias level, an unknown key inside a usage is refused.
  const Case cases[] = {
      {head, "`fields`"},
      {"[[secrets]]\nprovider = \"native\"\nlocator = \"x\"\nfields = []\n", "`alias`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"1password\"\nlocator = \"x\"\nfields = []\n", "`1password`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"onepassword\"\nlocator = \"x\"\nfields = []\n", "`one_password`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"Native\"\nlocator = \"x\"\nfields = []\n", "`Native`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = 1\nlocator = \"x\"\nfields = []\n", "integer `1`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"native\"\nlocator = \"x\"\nfields = [\"ok\", 2]\n", "integer `2`"},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"native\"\nlocator = \"x\"\nfields = []\nlabel = 1979-05-27\n", "datetime"},
      {head + "fields = [\"f\"]\n" + usage, "`kind`"},
      {head + "fields = [\"f\"]\n" + usage + "kind = \"HTTP\"\n", "`HTTP`"},
      {head + "fields = [\"f\"]\n" + usage + "kind = \"http\"\nignored_key = 1\n", "`ignored_key`"},
      {head + "fields = [\"f\"]\n" + usage + "kind = \"http\"\nauth2 = 1\n", "`auth2`"},
      {"secrets = [1]\n", "integer `1`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Matching by substring lets the rest of each message change without breaking the test.
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << "\n=> " << r.error();
  }
}

TEST(SecretAlias, WritersAndReadingBack) {
  auto bare = alias("bare");
  bare.fields = {"token"};
  auto t = sec::to_toml(bare);
  std::vector<std::string> keys;
  for (const auto& m : t.members()) keys.push_back(m.key);
  // to_toml writes keys in this fixed order and always includes `usages`, as an empty array when
  // there are none. It omits url, label and account while they are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "provider", "locator", "fields", "usages"}));
  EXPECT_TRUE(t.find("usages")->is_array() && t.find("usages")->items().empty());
  // The JSON writer differs from the TOML one: it writes the absent optional fields as explicit
  // nulls.
  EXPECT_EQ(compact(sec::to_json(bare)),
            R"({"alias":"bare","provider":"one_password","locator":"op://Vault/Item","fields":["token"],)"
            R"("usages":[],"url":null,"label":null,"account":null})");

  auto full = alias("full");
  full.url = "https://example.com/";
  full.label = "Example";
  full.account = "team";
  // A grant with basic auth and a CA PEM, plus a browser grant, covers the writers' optional parts
  // for both usage kinds.
  auto h = http_grant("password");
  h.ca_pem = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n";
  h.auth = hp::HttpAuth::basic("password", "username");
  full.usages = {browser_grant(), h};
  std::vector<sec::SecretAlias> list = {bare, full};
  // The round trip runs through to_toml, render, parse and aliases_from_toml, and must give back
  // the list exactly.
  auto back = read(document_of(list));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == list);

  // JSON back again.
  auto j = sec::alias_from_json(sec::to_json(full));
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_TRUE(sec::eq(*j, full));

  // A usage alone as a TOML document: "kind" first, at the top level.
  auto text = sec::policy::usage_toml_text(sec::policy::SecretUsage(http_grant()));
  // rfind from position 0 tests only a prefix, so the usage text must begin with the kind line.
  EXPECT_EQ(text.rfind("kind = \"http\"\n", 0), 0u) << text;
  auto usage_doc = toml::Document::parse(text);
  ASSERT_TRUE(usage_doc.ok());
  // The usage's TOML root is turned into JSON and then decoded by usage_from_json. A usage read
  // from TOML therefore goes through the same decoder as one read from JSON.
  auto usage = sec::policy::usage_from_json(sec::reader::from_toml(usage_doc->root()));
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_TRUE(std::get<hp::HttpGrant>(*usage) == http_grant());
}

TEST(SecretAlias, EqualityIsExact) {
  auto a = alias("x");
  a.usages = {http_grant("password"), browser_grant()};
  struct Case {
    const char* what;
    std::function<void(sec::SecretAlias&)> edit;
  };
  // Each edit changes one detail that a looser comparison could ignore: order, absent versus
  // empty, letter case, provider, or one grant flag. eq must notice every one of them.
  const Case cases[] = {
      {"fields reordered", [](auto& b) { std::swap(b.fields[0], b.fields[1]); }},
      {"usages reordered", [](auto& b) { std::swap(b.usages[0], b.usages[1]); }},
      {"absent vs empty label", [](auto& b) { b.label = ""; }},
      {"name in other case", [](auto& b) { b.alias = "X"; }},
      {"provider", [](auto& b) { b.provider = sec::provider::ProviderKind::native; }},
      {"grant detail", [](auto& b) { std::get<hp::HttpGrant>(b.usages[0]).allow_private = true; }},
  };
  for (const auto& c : cases) {
    // The copy is first checked equal, so a later failure points at the edit itself.
    auto b = a;
    EXPECT_TRUE(sec::eq(a, b));
    c.edit(b);
    EXPECT_FALSE(sec::eq(a, b)) << c.what;
    // The compact JSON must differ as well, so the writer keeps order and the difference between
    // null and "".
    EXPECT_NE(compact(sec::to_json(a)), compact(sec::to_json(b))) << c.what;
  }
}

TEST(SecretAlias, FindHttpGrantTakesTheFirstThatAdmitsTheRequest) {
  // The target matches http_grant()'s origin and path, so the cases differ only in the grants'
  // headers, auth and paths.
  auto target = *sec::policy::https_url("https://api.example.com/v1/items");
  auto bearer = http_grant();
  auto bearer_with_trace = http_grant();
  bearer_with_trace.allowed_headers = {"x-trace"};
  auto header_grant = http_grant();
  // This grant injects the token itself as X-Api-Key, instead of using bearer auth.
  header_grant.auth = hp::HttpAuth::header("token", "X-Api-Key");
  auto bearer_with_key = http_grant();
  // The allowed header is listed in capitals, while the request spells it in lower case.
  bearer_with_key.allowed_headers = {"X-API-KEY"};
  auto other_path = http_grant();
  other_path.paths = {"/other"};
  auto browser = browser_grant();

  using Usages = std::vector<sec::policy::SecretUsage>;
  struct Case {
    const char* what;
    Usages usages;
    std::vector<std::string_view> headers;
    int expected;  // index into usages, -1 none
  };
  // Browser grants and grants that do not admit the path are passed over, and among the grants
  // that admit the request the first by position wins. "Accept" is admitted without being listed.
  // The lower-case x-api-key is refused by header_grant, which injects that header, and by bearer,
  // which does not list it. bearer_with_key then admits it, so header names compare
  // case-insensitively.
  const Case cases[] = {
      {"no usages", {}, {}, -1},
      {"only browser", {browser}, {}, -1},
      {"browser first does not stop the search", {browser, other_path, bearer, bearer_with_trace}, {}, 2},
      {"first of two that allow", {bearer_with_trace, bearer}, {}, 0},
      {"authorization never matches bearer", {bearer, bearer_with_trace}, {"AuThOrIzAtIoN"}, -1},
      {"unadmitted header passes over a grant", {bearer, bearer_with_trace}, {"Accept", "X-Trace"}, 1},
      {"injected header spelled otherwise", {header_grant, bearer, bearer_with_key}, {"x-api-key"}, 2},
      {"header grant judges authorization by allows_header", {header_grant}, {"authorization"}, -1},
  };
  for (const auto& c : cases) {
    sec::RequestView req{"GET", c.headers};
    // "token" is the field being used. The result is a pointer into c.usages, or nullptr when no
    // grant admits the request.
    const auto* got = sec::find_http_grant(c.usages, "token", req, target);
    const hp::HttpGrant* want = c.expected < 0 ? nullptr : &std::get<hp::HttpGrant>(c.usages[c.expected]);
    // Comparing pointers checks which element was chosen, not merely that an equal grant was
    // found.
    EXPECT_EQ(got, want) << c.what;
  }
}

}  // namespace alias_test
