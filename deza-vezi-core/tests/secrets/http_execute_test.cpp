// Protected HTTP requests sent for real, to the test kit's loopback HTTPS
// server: the credential on the wire, status mapping, redirects and sizes
// refused, the address rules, pinning to checked addresses (also when the
// connection is made), the trust root, the policy re-check, the admission
// limit, abandonment, and the audit record of every way a use ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "logs.hpp"
#include "rt/rt.hpp"
#include "secrets/audit.hpp"
#include "secrets/catalog.hpp"
#include "secrets/http.hpp"
#include "secrets/http_network.hpp"
#include "secrets_testing.hpp"
#include "testkit/service.hpp"

namespace {
namespace http_execute_test {

namespace rvz = reda_vovu_zira;
namespace sec = reda_vovu_zira::secrets;
namespace http = reda_vovu_zira::secrets::http;
namespace net = reda_vovu_zira::secrets::http_network;
namespace audit = reda_vovu_zira::secrets::audit;
using rvz::json::Json;
using secrets_testing::drive;
using namespace std::chrono_literals;

const std::string kCanary = "tok-CANARY-7f3a";
const std::string kRead = "read --no-newline -- op://Vault/Item/";

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const std::vector<std::string> kPaths = {"/ok",      "/status/404", "/status/500", "/status/503", "/status/304",
                                         "/301",     "/302",        "/307",        "/big/262144", "/big/262145",
                                         "/lie",     "/drip",       "/slow",       "/landing"};

// A TLS test service with the routes the executor is tried against, the op
// stand-in holding the value, and the catalog pointing at both.
class Destination {
 public:
  explicit Destination(testkit::ServiceOptions options = tls_options()) : service(std::move(options)) {
    service.route("*", "/ok", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "fine"); });
    service.route("*", "/status/{code}", [](const testkit::HttpRequest& r) {
      return testkit::HttpResponse::text(std::stoi(r.params.at("code")), r.params.at("code") == "304" ? "" : "x");
    });
    for (const char* code : {"301", "302", "307"})
      service.route("GET", std::string("/") + code, [code](const testkit::HttpRequest&) {
        auto resp = testkit::HttpResponse::text(std::stoi(code), "moved");
        resp.headers.push_back({"Location", "/landing"});
        return resp;
      });
    service.route("GET", "/big/{n}", [](const testkit::HttpRequest& r) {
      return testkit::HttpResponse::text(200, std::string(std::stoul(r.params.at("n")), 'b'));
    });
    service.route("GET", "/lie", [](const testkit::HttpRequest&) {
      auto resp = testkit::HttpResponse::text(200, "short");
      resp.declared_length = 262145;
      return resp;
    });
    service.route("GET", "/drip", [](const testkit::HttpRequest&) {
      auto resp = testkit::HttpResponse::text(200, std::string(2000, 'd'));
      resp.drip_every = 20ms;
      resp.drip_bytes = 1;
      return resp;
    });
    standin.on(kRead + "token", {{"stdout", kCanary}});
    standin.on(kRead + "user", {{"stdout", "alice"}});
  }

  static testkit::ServiceOptions tls_options() {
    testkit::ServiceOptions o;
    o.tls = true;
    return o;
  }

  sec::http_policy::HttpGrant grant(sec::http_policy::HttpAuth auth = sec::http_policy::HttpAuth::bearer("token")) const {
    sec::http_policy::HttpGrant g;
    g.origin = service.base_url();
    g.methods = {"GET", "POST", "HEAD"};
    g.paths = kPaths;
    g.auth = std::move(auth);
    g.allow_private = true;
    g.allowed_headers = {"X-Trace"};
    g.ca_pem = service.ca_pem();
    return g;
  }

  // Installs one alias "api" with `g`.
  void install(const sec::http_policy::HttpGrant& g) const {
    auto a = secrets_testing::alias("api", {"token", "user"});
    a.usages = {g};
    auto set = drive(sec::set_catalog({a}));
    ASSERT_TRUE(set.ok()) << set.error();
  }

  http::HttpRequest request(const std::string& path) const {
    http::HttpRequest r;
    r.reference = "secret://api/token";
    r.url = service.base_url() + path;
    return r;
  }

  std::vector<testkit::HttpRequest> seen(const std::string& path) const {
    std::vector<testkit::HttpRequest> out;
    for (auto& r : service.http_requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::size_t reads() const {
    std::size_t n = 0;
    for (const auto& c : standin.calls())
      if (std::find(c.begin(), c.end(), "read") != c.end()) ++n;
    return n;
  }

  testkit::Service service;
  secrets_testing::OpStandin standin;
  testkit::TempDir profile;
  rvz::host::Paths paths{profile.path()};
};

std::string result_text(const rvz::Result<http::HttpOutcome>& r) {
  return r.ok() ? http::to_json(*r).dump() : r.error();
}

http::Limits short_limits() {
  http::Limits l;
  l.client.connect = 2s;
  l.client.total = 5s;
  l.whole = 8s;
  return l;
}

std::vector<Json> secret_records(const rvz::host::Paths& paths) { return rvz::logs::recent(paths, 1000, "secret"); }

}  // namespace http_execute_test
}  // namespace

using namespace http_execute_test;

TEST(PublicAddress, Table) {
  struct Case {
    const char* ip;
    bool pub;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"10.0.0.5", false},         {"127.0.0.1", false},      {"0.1.2.3", false},
      {"169.254.1.1", false},     {"169.1.1.1", true},         {"100.63.255.255", true},  {"100.128.0.0", true},
      {"100.64.0.0", false},      {"172.32.0.1", true},        {"172.31.255.255", false}, {"172.16.0.0", false},
      {"198.51.99.1", true},      {"198.51.100.1", false},     {"192.0.0.8", false},      {"192.0.2.1", false},
      {"192.88.99.1", false},     {"192.168.1.1", false},      {"198.18.0.1", false},     {"198.20.0.1", true},
      {"203.0.113.9", false},     {"224.0.0.1", false},        {"255.255.255.255", false}, {"223.255.255.255", true},
      {"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true}, {"2001:db8::1", false},    {"2001:1ff::1", false},
      {"3fff:fff::1", false},     {"2001:200::1", true},       {"3fff:1000::1", true},    {"2a00::1", true},
      {"fd00::1", false},         {"::1", false},              {"::", false},             {"fe80::1", false},
      {"ff02::1", false},         {"2002::1", false},          {"64:ff9b::1.2.3.4", false}, {"100::1", false},
      {"::1.2.3.4", false},       {"2001::1", false},          {"2001:4860::8888", true},
  };
  for (const auto& c : cases) {
    auto ip = net::IpAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(net::public_address(*ip), c.pub) << c.ip;
  }
}

TEST(HttpAddresses, RefusalsBeforeAnyConnection) {
  auto addresses = [](const std::string& text, bool allow_private, net::Resolver resolver = {}) {
    auto url = sec::url::parse(text);
    EXPECT_TRUE(url.ok()) << text;
    return drive(net::addresses(*url, allow_private, std::move(resolver)));
  };
  auto fixed = [](std::vector<std::string> ips) {
    return [ips](const std::string&, std::uint16_t) -> rvz::Result<std::vector<net::IpAddress>> {
      std::vector<net::IpAddress> out;
      for (const auto& s : ips) out.push_back(*net::IpAddress::parse(s));
      return out;
    };
  };
  EXPECT_EQ(addresses("https://127.0.0.1/", false).error(), net::kPrivate);
  EXPECT_EQ(addresses("https://[::1]/", false).error(), net::kPrivate);
  EXPECT_EQ(addresses("https://[::ffff:192.168.1.1]/", false).error(), net::kPrivate);
  EXPECT_EQ(addresses("https://name.test/", false, fixed({"10.0.0.5"})).error(), net::kPrivate);
  EXPECT_EQ(addresses("https://name.test/", false, fixed({"8.8.8.8", "2a00::1", "192.168.0.1"})).error(), net::kPrivate);
  EXPECT_TRUE(addresses("https://name.test/", true, fixed({"8.8.8.8", "192.168.0.1"})).ok());
  EXPECT_EQ(addresses("https://name.test/", false, fixed({})).error(), net::kAddressSet);
  EXPECT_EQ(addresses("https://name.test/", false, fixed(std::vector<std::string>(33, "8.8.8.8"))).error(),
            net::kAddressSet);
  auto failing = [](const std::string&, std::uint16_t) -> rvz::Result<std::vector<net::IpAddress>> {
    return rvz::fail("no such name");
  };
  EXPECT_EQ(addresses("https://name.test/", false, failing).error(), net::kUnresolved);

  // Up to 32 public ones, duplicates kept, each with the explicit port.
  auto ok = addresses("https://name.test:8443/", false, fixed(std::vector<std::string>(32, "8.8.8.8")));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 32u);
  EXPECT_EQ(ok->front().port, 8443);
  auto literal = addresses("https://[2a00::1]/", false);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->front().port, 443);
  EXPECT_TRUE(literal->front().ip.v6);
}

TEST(HttpPinnedClient, ReachesOnlyCheckedAddresses) {
  // The name resolves, in-process, to 127.0.0.2, where the server listens.
  testkit::ServiceOptions o = Destination::tls_options();
  o.bind_address = "127.0.0.2";
  o.cert_names = {"pinned.test"};
  Destination d(o);
  auto g = d.grant();
  g.origin = "https://pinned.test:" + std::to_string(d.service.port());
  auto to_127_0_0_2 = [](const std::string& host, std::uint16_t) -> rvz::Result<std::vector<net::IpAddress>> {
    if (host != "pinned.test") return rvz::fail("unknown");
    return std::vector<net::IpAddress>{net::IpAddress::v4(127, 0, 0, 2)};
  };
  auto url = *sec::url::parse(g.origin + "/ok");
  auto client = drive(net::client(url, g, {}, to_127_0_0_2));
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(client->addresses().size(), 1u);
  auto sent = drive(client->send(net::PinnedRequest{"GET", {}, std::nullopt}));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->remote.ip.text(), "127.0.0.2");
  EXPECT_EQ(sent->remote.port, d.service.port());

  // The connection itself is checked: an address outside the list is never dialled.
  auto literal = *sec::url::parse("https://127.0.0.2:" + std::to_string(d.service.port()) + "/ok");
  const auto before = d.service.http_requests().size();
  auto off_list = net::client_pinned(literal, g, {net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), d.service.port()}});
  ASSERT_TRUE(off_list.ok()) << off_list.error();
  auto refused = drive(off_list->send(net::PinnedRequest{"GET", {}, std::nullopt}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), net::kTransport);
  EXPECT_EQ(d.service.http_requests().size(), before);

  auto bad_ca = g;
  bad_ca.ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(net::client_pinned(url, bad_ca, client->addresses()).error(), net::kBadCa);
}

TEST(HttpExecute, SendsTheCredentialAndMapsTheAnswer) {
  Destination d;
  d.install(d.grant());

  struct Case {
    const char* path;
    const char* method;
    std::string expected;
  };
  const Case cases[] = {
      {"/ok", "GET", R"({"status":200,"success":true})"},
      {"/ok", "HEAD", R"({"status":200,"success":true})"},
      {"/status/404", "GET", R"({"status":404,"success":false})"},
      {"/status/500", "GET", R"({"status":500,"success":false})"},
      {"/status/304", "GET", R"({"status":304,"success":false})"},
      {"/301", "GET", std::string(net::kRedirect)},
      {"/302", "GET", std::string(net::kRedirect)},
      {"/307", "GET", std::string(net::kRedirect)},
      {"/big/262144", "GET", R"({"status":200,"success":true})"},
      {"/big/262145", "GET", std::string(net::kTooLarge)},
      {"/lie", "GET", std::string(net::kTooLarge)},
  };
  for (const auto& c : cases) {
    auto r = d.request(c.path);
    r.method = c.method;
    EXPECT_EQ(result_text(drive(http::execute(d.paths, r, short_limits()))), c.expected) << c.method << " " << c.path;
  }
  EXPECT_TRUE(d.seen("/landing").empty()) << "a redirect's location is never visited";

  auto post = d.request("/ok");
  post.method = "POST";
  post.headers["X-Trace"] = "t-1";
  post.body = "{\"a\":1}";
  ASSERT_EQ(result_text(drive(http::execute(d.paths, post, short_limits()))), R"({"status":200,"success":true})");
  auto got = d.seen("/ok").back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.header("authorization"), "Bearer " + kCanary);
  EXPECT_EQ(got.header("x-trace"), "t-1");
  EXPECT_FALSE(got.header("content-type")) << "nothing is added to the caller's request";
  EXPECT_FALSE(got.header("expect"));
}

TEST(HttpExecute, CredentialModes) {
  Destination d;
  using Auth = sec::http_policy::HttpAuth;
  struct Case {
    Auth auth;
    const char* header;
    std::string expected;
  };
  const Case cases[] = {
      {Auth::header("token", "X-Api-Key"), "x-api-key", kCanary},
      {Auth::basic("token", "user"), "authorization", "Basic YWxpY2U6dG9rLUNBTkFSWS03ZjNh"},
      {Auth::basic("token", "token"), "authorization", "Basic dG9rLUNBTkFSWS03ZjNhOnRvay1DQU5BUlktN2YzYQ=="},
  };
  for (const auto& c : cases) {
    d.install(d.grant(c.auth));
    ASSERT_EQ(result_text(drive(http::execute(d.paths, d.request("/ok"), short_limits()))),
              R"({"status":200,"success":true})");
    EXPECT_EQ(d.seen("/ok").back().header(c.header), c.expected) << c.header;
  }
  // Basic with the same field for both reads it once.
  EXPECT_EQ(d.standin.calls().back().back(), "op://Vault/Item/token");

  const auto requests = d.service.http_requests().size();
  d.standin.on(kRead + "user", {{"stdout", "ali:ce"}});
  d.install(d.grant(Auth::basic("token", "user")));
  EXPECT_EQ(result_text(drive(http::execute(d.paths, d.request("/ok"), short_limits()))), http::kBasicSeparator);
  d.standin.on(kRead + "token", {{"stdout", kCanary + "\n"}});
  d.install(d.grant());
  auto newline = drive(http::execute(d.paths, d.request("/ok"), short_limits()));
  EXPECT_EQ(result_text(newline), http::kBadCredential);
  EXPECT_EQ(d.service.http_requests().size(), requests) << "nothing was sent";
}

TEST(HttpExecute, RefusedBeforeAnyValueIsRead) {
  Destination d;
  auto strict = d.grant();
  strict.allow_private = false;
  d.install(strict);
  EXPECT_EQ(result_text(drive(http::execute(d.paths, d.request("/ok"), short_limits()))), net::kPrivate);
  EXPECT_EQ(d.reads(), 0u) << "the provider is never asked";

  d.install(d.grant());
  auto missing = d.request("/ok");
  missing.reference = "secret://nope/token";
  EXPECT_EQ(result_text(drive(http::execute(d.paths, missing, short_limits()))), http::kAliasMissing);
  EXPECT_EQ(d.reads(), 0u);
  EXPECT_TRUE(d.service.http_requests().empty());
}

TEST(HttpExecute, TrustsOnlyTheGrantsCertificate) {
  Destination d;
  auto g = d.grant();
  g.ca_pem = testkit::make_test_pki().ca_cert_pem;  // another CA
  d.install(g);
  EXPECT_EQ(result_text(drive(http::execute(d.paths, d.request("/ok"), short_limits()))), net::kTransport);
  EXPECT_TRUE(d.service.http_requests().empty());
}

TEST(HttpExecute, CatalogReplacedWhileTheValueIsRead) {
  Destination d;
  d.install(d.grant());
  d.standin.on(kRead + "token", {{"stdout", kCanary}, {"sleep_ms", 1500}});
  rvz::rt::Runtime runtime(rvz::rt::RuntimeOptions{.worker_threads = 2});
  std::atomic<bool> done{false};
  rvz::Result<http::HttpOutcome> outcome = rvz::fail("not run");
  runtime.spawn([&]() -> boost::asio::awaitable<void> {
    auto running = http::execute(d.paths, d.request("/ok"), short_limits());
    outcome = co_await std::move(running);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return d.reads() == 1; }));
  auto changed = d.grant();
  changed.methods = {"GET"};
  d.install(changed);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(result_text(outcome), http::kPolicyChanged);
  EXPECT_TRUE(d.service.http_requests().empty()) << "nothing was sent";
}

TEST(HttpExecute, BodyDrippingPastTheTransferLimit) {
  Destination d;
  d.install(d.grant());
  auto limits = short_limits();
  limits.client.total = 600ms;
  EXPECT_EQ(result_text(drive(http::execute(d.paths, d.request("/drip"), limits))), net::kUnreadable);
  EXPECT_TRUE(eventually([&] { return d.service.open_connections() == 0; }));
}

TEST(HttpAudited, RecordsEveryEnding) {
  Destination d;
  d.install(d.grant());
  auto run = [&](http::HttpRequest r, http::Limits l = short_limits()) {
    return result_text(drive(audit::execute_http_audited(d.paths, std::move(r), l)));
  };
  const std::string origin = d.service.base_url();
  EXPECT_EQ(run(d.request("/ok")), R"({"status":200,"success":true})");
  EXPECT_EQ(run(d.request("/status/503")), R"({"status":503,"success":false})");
  EXPECT_EQ(run(d.request("/status/304")), R"({"status":304,"success":false})");
  EXPECT_EQ(run(d.request("/302")), net::kRedirect);
  auto missing = d.request("/ok");
  missing.reference = "secret://nope/token";
  EXPECT_EQ(run(missing), http::kAliasMissing);
  auto unlisted = d.request("/ok");
  unlisted.reference = "secret://api/other";
  EXPECT_EQ(run(unlisted), http::kNotAllowed);
  auto malformed = d.request("/ok");
  malformed.reference = "api/token";
  EXPECT_EQ(run(malformed), "malformed secret reference");
  auto quick = short_limits();
  quick.whole = 300ms;
  EXPECT_EQ(run(d.request("/drip"), quick), http::kTimedOut);

  auto records = secret_records(d.paths);
  ASSERT_EQ(records.size(), 8u);
  struct Row {
    const char* reference;
    Json origin;
    const char* result;
  };
  const Row rows[] = {
      {"secret://api/token", origin, "success"},
      {"secret://api/token", origin, "unsuccessful_status"},
      {"secret://api/token", origin, "unsuccessful_status"},
      {"secret://api/token", origin, "denied_or_failed"},
      {"unavailable", nullptr, "denied_or_failed"},
      {"unavailable", nullptr, "denied_or_failed"},
      {"unavailable", nullptr, "denied_or_failed"},
      {"secret://api/token", origin, "denied_or_failed"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& e = records[i]["entry"];
    EXPECT_EQ(e["reference"], rows[i].reference) << i;
    EXPECT_EQ(e["usage"], "http") << i;
    EXPECT_EQ(e["origin"], rows[i].origin) << i;
    EXPECT_EQ(e["result"], rows[i].result) << i;
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"reference", "usage", "origin", "result", "duration_ms"}));
  }
  EXPECT_GE(records[7]["entry"]["duration_ms"].get<std::uint64_t>(), 300u);
  EXPECT_TRUE(eventually([&] { return d.service.open_connections() == 0; })) << "the timed-out transfer is closed";
  const std::string log = testkit::read_file(d.paths.logs_path());
  EXPECT_EQ(log.find(kCanary), std::string::npos);
}

TEST(HttpAudited, FifthRequestRefusedAndCancelledOneFreesItsPermit) {
  Destination d;
  d.install(d.grant());
  rvz::rt::Runtime runtime(rvz::rt::RuntimeOptions{.worker_threads = 2});
  auto limits = short_limits();
  limits.client.total = 60s;
  limits.whole = 60s;
  std::vector<rvz::rt::ScopedTask> running;
  for (int i = 0; i < 4; ++i)
    running.emplace_back(runtime.spawn([&d, limits]() -> boost::asio::awaitable<void> {
      auto use = audit::execute_http_audited(d.paths, d.request("/drip"), limits);
      (void)co_await std::move(use);
    }));
  ASSERT_TRUE(eventually([&] { return d.seen("/drip").size() == 4; }));

  auto fifth = runtime.block_on(audit::execute_http_audited(d.paths, d.request("/ok"), limits));
  EXPECT_EQ(result_text(fifth), http::kBusy);
  auto records = secret_records(d.paths);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["entry"]["result"], "denied_or_failed");
  EXPECT_EQ(records[0]["entry"]["origin"], d.service.base_url());

  // A cancelled use: recorded "cancelled", its connection closed, its permit free.
  running[0].abort();
  ASSERT_TRUE(eventually([&] { return running[0].finished(); }));
  records = secret_records(d.paths);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["entry"]["result"], "cancelled");
  EXPECT_TRUE(eventually([&] { return d.service.open_connections() == 3; }));
  auto next = runtime.block_on(audit::execute_http_audited(d.paths, d.request("/ok"), limits));
  EXPECT_EQ(result_text(next), R"({"status":200,"success":true})");

  for (auto& t : running) t.abort();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(running.begin(), running.end(), [](auto& t) { return t.finished(); });
  }));
  EXPECT_TRUE(eventually([&] { return d.service.open_connections() == 0; }));
}

TEST(HttpAuditAttempt, ReferenceOnlyWhenTheCatalogListsItsField) {
  testkit::TempDir profile;
  rvz::host::Paths paths(profile.path());
  auto a = secrets_testing::alias("mail", {"password"});
  ASSERT_TRUE(drive(sec::set_catalog({a})).ok());
  for (const char* ref : {"secret://mail/password", "secret://mail/username", "secret://other/password", "mail"}) {
    auto attempt = drive(audit::Attempt::open(paths, ref, audit::Usage::browser_login, std::nullopt));
    (void)attempt;
  }
  {
    auto attempt = drive(audit::Attempt::open(paths, "secret://mail/password", audit::Usage::http, "https://o.test"));
    attempt.set(audit::Outcome::success);
    auto moved = std::move(attempt);  // one record, from whoever holds it last
  }
  auto records = secret_records(paths);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["entry"]["reference"], "secret://mail/password");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(records[i]["entry"]["reference"], "unavailable") << i;
  EXPECT_EQ(records[0]["entry"]["result"], "cancelled");
  EXPECT_EQ(records[0]["entry"]["usage"], "browser_login");
  EXPECT_TRUE(records[4]["entry"].dump().starts_with(
      R"({"reference":"secret://mail/password","usage":"http","origin":"https://o.test","result":"success","duration_ms":)"))
      << records[4].dump();
  EXPECT_EQ(audit::floor_ms(std::chrono::microseconds(1999900)), 1999u);
  EXPECT_EQ(audit::floor_ms(std::chrono::nanoseconds(999999)), 0u);
}
