// Secret catalog work side by side with the raw peers on the same input:
// our WHATWG reading of a grant's URLs against Boost.URL's RFC 3986 parse,
// the field listing reader against a plain nlohmann parse of the same
// `item get` output, and a full catalog validation of 256 aliases.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>

#include <string>
#include <vector>

#include "json.hpp"
#include "secrets/catalog.hpp"
#include "secrets/op_metadata.hpp"
#include "secrets/url.hpp"

namespace {

namespace sec = reda_vovu_zira::secrets;

// The four inputs cover a plain URL, an upper-case host with the default port, a query and a
// fragment, userinfo with a shortened IPv4 host and dot segments, and an IPv6 literal with a space
// in its path, which RFC 3986's grammar does not allow.
const std::vector<std::string> kUrls = {
    "https://api.example.com/v1/items", "https://LOGIN.example.com:443/signin?next=%2F#top",
    "https://user:pw@127.1:8443/a/./b/../c", "https://[2001:db8::1]/x y/z"};

// Each iteration parses all four URLs, and DoNotOptimize keeps every result, so the compiler
// cannot drop the parse.
void BM_UrlOurs(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& u : kUrls) benchmark::DoNotOptimize(sec::url::parse(u));
}
BENCHMARK(BM_UrlOurs);

// This is the same four inputs through Boost.URL's parse_uri, so the two per-iteration times
// compare directly.
void BM_UrlBoost(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& u : kUrls) benchmark::DoNotOptimize(boost::urls::parse_uri(u));
}
BENCHMARK(BM_UrlBoost);

std::string item_get(int fields) {
  reda_vovu_zira::json::Json item = {{"id", "i"}, {"title", "T"}, {"fields", reda_vovu_zira::json::Json::array()}};
  for (int i = 0; i < fields; ++i)
    item["fields"].push_back({{"id", "f" + std::to_string(i)},
                              {"type", "CONCEALED"},
                              {"purpose", "PASSWORD"},
                              {"label", "Field " + std::to_string(i)},
                              {"value", std::string(64, 'v')},
                              {"reference", "op://V/I/f" + std::to_string(i)},
                              {"section", {{"id", "s" + std::to_string(i % 4)}, {"label", "Section"}}}});
  return item.dump();
}

// The text is built once before the loop, so only the field reading is timed; the bytes counter,
// iterations times text size, gives a throughput that lines up with the plain parse below.
void BM_FieldsOurs(benchmark::State& state) {
  auto text = item_get(256);
  for (auto _ : state) benchmark::DoNotOptimize(sec::op_metadata::fields(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FieldsOurs);

// This is the baseline: a parse of the same 256-field text into a DOM, with no field extraction.
void BM_FieldsPlainParse(benchmark::State& state) {
  auto text = item_get(256);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FieldsPlainParse);

// Every alias gets its own name and locator but the same HTTP grant and browser grant, so one
// validation sees 256 aliases and 512 usages.
void BM_ValidateCatalog256(benchmark::State& state) {
  std::vector<sec::SecretAlias> aliases;
  for (int i = 0; i < 256; ++i) {
    sec::SecretAlias a;
    a.alias = "alias-" + std::to_string(i);
    a.locator = "op://Vault/Item" + std::to_string(i);
    a.fields = {"username", "password"};
    sec::http_policy::HttpGrant g;
    g.origin = "https://api.example.com";
    g.methods = {"GET", "POST"};
    g.paths = {"/v1/items", "/v1/users"};
    // The basic credential and the browser bindings below name only the two fields listed in
    // a.fields.
    g.auth = sec::http_policy::HttpAuth::basic("password", "username");
    sec::browser_policy::BrowserGrant b;
    b.server = "browser";
    b.field = "password";
    b.origin = "https://login.example.com";
    b.page_url = "https://login.example.com/signin";
    b.submit_url = "https://login.example.com/session";
    b.form_selector = "form";
    b.bindings = {{"username", "#u"}, {"password", "#p"}};
    a.usages = {g, b};
    aliases.push_back(std::move(a));
  }
  // The catalog is built once above, so only validate_catalog is inside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(sec::validate_catalog(aliases));
}
BENCHMARK(BM_ValidateCatalog256);

}  // namespace

BENCHMARK_MAIN();
