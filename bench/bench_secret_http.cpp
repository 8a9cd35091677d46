// The protected HTTP request side by side with a bare libcurl request of the
// same shape, both against the test kit's loopback HTTPS server and both on
// a fresh TLS connection each time: GET with a bearer header, the answer's
// body read and dropped. The audited run includes the catalog lookups, the
// audit record and the pinned client; the value comes from an in-memory
// reader so no provider process is timed. A last run sends 10,000 audited
// requests and reports the growth of resident memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "rt/runtime.hpp"
#include "secrets/audit.hpp"
#include "secrets/catalog.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace secret_http_bench {

namespace rvz = reda_vovu_zira;
namespace sec = reda_vovu_zira::secrets;

struct World {
  testkit::Service service{[] {
    testkit::ServiceOptions o;
    o.tls = true;
    o.keep_payloads = false;
    return o;
  }()};
  testkit::TempDir profile;
  rvz::rt::Runtime runtime{rvz::rt::RuntimeOptions{.worker_threads = 2}};

  World() {
    service.route("GET", "/ok", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "fine"); });
    sec::http_policy::HttpGrant g;
    g.origin = service.base_url();
    g.methods = {"GET"};
    g.paths = {"/ok"};
    g.auth = sec::http_policy::HttpAuth::bearer("token");
    g.allow_private = true;
    g.ca_pem = service.ca_pem();
    sec::SecretAlias a;
    a.alias = "api";
    a.locator = "op://Vault/Item";
    a.fields = {"token"};
    a.usages = {g};
    auto set = runtime.block_on(sec::set_catalog({a}));
    if (!set.ok()) throw std::runtime_error(set.error());
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

sec::http::Limits limits() {
  sec::http::Limits l;
  l.read_value = [](const sec::SecretAlias&, const std::string&) -> boost::asio::awaitable<rvz::Result<std::string>> {
    co_return std::string("bench-token-value");
  };
  return l;
}

void BM_ProtectedRequest(benchmark::State& state) {
  World& w = world();
  rvz::host::Paths paths(w.profile.path());
  const std::string url = w.service.base_url() + "/ok";
  for (auto _ : state) {
    sec::http::HttpRequest r;
    r.reference = "secret://api/token";
    r.url = url;
    auto out = w.runtime.block_on(sec::audit::execute_http_audited(paths, std::move(r), limits()));
    if (!out.ok() || out->status != 200) state.SkipWithError(out.ok() ? "status" : out.error().c_str());
  }
}
BENCHMARK(BM_ProtectedRequest)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

std::size_t drop(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool bare_request(const std::string& url, const std::string& ca) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer bench-token-value");
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && status == 200;
}

void BM_BareCurl(benchmark::State& state) {
  World& w = world();
  const std::string url = w.service.base_url() + "/ok";
  const std::string ca = w.service.ca_pem();
  for (auto _ : state)
    if (!bare_request(url, ca)) state.SkipWithError("bare request failed");
}
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

std::size_t resident_kib() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

void BM_ProtectedRequestResident(benchmark::State& state) {
  World& w = world();
  rvz::host::Paths paths(w.profile.path());
  const std::string url = w.service.base_url() + "/ok";
  auto once = [&] {
    sec::http::HttpRequest r;
    r.reference = "secret://api/token";
    r.url = url;
    return w.runtime.block_on(sec::audit::execute_http_audited(paths, std::move(r), limits()));
  };
  for (int i = 0; i < 200; ++i) (void)once();  // warm the allocator and the pool
  const std::size_t before = resident_kib();
  for (auto _ : state) {
    auto out = once();
    if (!out.ok()) state.SkipWithError(out.error().c_str());
  }
  const std::size_t after = resident_kib();
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_growth_kib"] = static_cast<double>(after) - static_cast<double>(before);
}
BENCHMARK(BM_ProtectedRequestResident)->Unit(benchmark::kMicrosecond)->Iterations(10000);

// The same count of bare requests: the growth that the in-process test
// service's own request records account for.
void BM_BareCurlResident(benchmark::State& state) {
  World& w = world();
  const std::string url = w.service.base_url() + "/ok";
  const std::string ca = w.service.ca_pem();
  for (int i = 0; i < 200; ++i) (void)bare_request(url, ca);
  const std::size_t before = resident_kib();
  for (auto _ : state)
    if (!bare_request(url, ca)) state.SkipWithError("bare request failed");
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib()) - static_cast<double>(before);
}
BENCHMARK(BM_BareCurlResident)->Unit(benchmark::kMicrosecond)->Iterations(10000);

}  // namespace secret_http_bench
}  // namespace

BENCHMARK_MAIN();
