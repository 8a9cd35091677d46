// Protected browser sessions against a scriptable stand-in driver (the real
// driver's main path is tested through the program): the driver call's reply
// checks, login with its preflight, private values and reply tables, the
// session registry and its one clean-up, the alias re-checks, and the audited
// entry with its one permit and limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "../mcp/mcp_testing.hpp"
#include "logs.hpp"
#include "mcp/execution.hpp"
#include "mcp/registry.hpp"
#include "proc/fd.hpp"
#include "secrets/audit.hpp"
#include "secrets/browser.hpp"
#include "secrets/browser_session.hpp"
#include "secrets/catalog.hpp"
#include "secrets/output_gate.hpp"
#include "secrets_testing.hpp"
#include "testkit/service.hpp"

namespace browser_test {

namespace rvz = reda_vovu_zira;
namespace sec = reda_vovu_zira::secrets;
namespace browser = reda_vovu_zira::secrets::browser;
namespace session = reda_vovu_zira::secrets::browser_session;
namespace mcp = reda_vovu_zira::mcp;
namespace rt = reda_vovu_zira::rt;
namespace asio = boost::asio;
using rvz::json::Json;
using namespace std::chrono_literals;

// The password value that the op runner returns. Tests search the driver log, the site's headers
// and the log file for it, to show it reaches only the private pipe.
const std::string kCanary = "pw-CANARY-51c9";
// Prefix of every op read command; the field name is appended to it.
const std::string kRead = "read --no-newline -- op://Vault/Item/";
const std::string kRef = "secret://site/password";
// The session id the driver reports in its prepare reply; it must come back in the private line.
// The refusal cases shorten it, lengthen it and change its first character.
const std::string kDriverId = "0123abcd-0123-4abc-8def-0123456789ab";

std::string fake_driver() { return (testkit::source_dir() / "testing/browser/fake-driver.mjs").string(); }

// The login site's preflight target, the op stand-in holding the values, the
// stand-in driver's script and log, and the reading end of its private pipe.
class Bench {
 public:
  // /login answers 200, /moved redirects to /login, and /missing answers 404; the preflight
  // refusal cases use the last two. standin answers reads of username and password, and an empty
  // script leaves the driver's replies at their defaults.
  Bench() : site(site_options()) {
    site.route("*", "/login", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "form"); });
    site.route("*", "/moved", [](const testkit::HttpRequest&) {
      auto r = testkit::HttpResponse::text(301, "");
      r.headers.push_back({"Location", "/login"});
      return r;
    });
    site.route("*", "/missing", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(404, ""); });
    standin.on(kRead + "username", {{"stdout", "alice"}});
    standin.on(kRead + "password", {{"stdout", kCanary}});
    script(Json::object());
  }

  static testkit::ServiceOptions site_options() {
    testkit::ServiceOptions o;
    // TLS is needed because the grant's origin must be HTTPS; ca_pem then trusts this site's
    // certificate.
    o.tls = true;
    return o;
  }

  sec::browser_policy::BrowserGrant grant(const std::string& page = "/login") const {
    sec::browser_policy::BrowserGrant g;
    g.server = "browser";
    g.field = "password";
    g.origin = site.base_url();
    g.page_url = site.base_url() + page;
    g.submit_url = site.base_url() + "/submit";
    g.form_selector = "#login";
    g.bindings = {{"username", "#user"}, {"password", "#pass"}};
    g.actions = {{"go", "#go"}};
    g.allow_private = true;
    g.ca_pem = site.ca_pem();
    return g;
  }

  // The alias's single usage is the browser grant, so kRef's password field has exactly one
  // browser policy.
  sec::SecretAlias alias(const std::string& page = "/login") const {
    auto a = secrets_testing::alias("site");
    a.usages = {grant(page)};
    return a;
  }

  asio::awaitable<void> install(sec::SecretAlias a) const {
    std::vector<sec::SecretAlias> list;
    list.push_back(std::move(a));
    auto setting = sec::set_catalog(std::move(list));
    // set_catalog returns an awaitable that must be awaited for the catalog to change. A failure
    // is recorded but does not stop the test.
    auto set = co_await std::move(setting);
    EXPECT_TRUE(set.ok()) << set.error();
  }

  // Starts the stand-in as the driver of server "browser", with a private pipe.
  asio::awaitable<void> start_driver() {
    // The driver is a node process given the script and log paths inside the temporary directory.
    auto entry = mcp_testing::node_entry("browser", {fake_driver(), (dir / "script.json").string(), (dir / "log.jsonl").string()});
    auto started = co_await mcp::start(entry, "deza-vezi-test");
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) co_return;
    // The client is marked as a protected browser and given the pipe's write end. The test keeps
    // the read end, made non-blocking so private_bytes never waits.
    started->spec.protected_browser = mcp::ProtectedBrowserConfig{"/pw", true, {}};
    auto ends = rvz::proc::make_pipe();
    started->pipe = std::make_shared<mcp::PrivatePipe>();
    started->pipe->fd = std::move(ends->write);
    reader = std::move(ends->read);
    ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
    auto lock = co_await mcp::clients().mu.lock();
    // The client is inserted under the registry lock, replacing any earlier client named
    // "browser"; restarts in the tests rely on this.
    mcp::clients().map.insert_or_assign("browser", std::move(*started));
  }

  // Tests rewrite this file between calls to change what the driver replies.
  void script(const Json& s) const { testkit::write_file(dir / "script.json", s.dump()); }

  // What reached the private pipe since the last look.
  std::string private_bytes() const {
    std::string out;
    char buf[4096];
    // Reads until read returns 0, or -1 on an empty non-blocking pipe. This drains what is
    // buffered and gives "" when nothing was written.
    for (;;) {
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string driver_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "log.jsonl", ec)) return {};
    return testkit::read_file(dir / "log.jsonl");
  }

  // Each log line is parsed without throwing. Only the arguments of tools/call messages for the
  // named tool are kept, in order.
  std::vector<Json> calls_of(const std::string& tool) const {
    std::vector<Json> out;
    std::istringstream in(driver_log());
    std::string line;
    while (std::getline(in, line)) {
      auto m = Json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == "tools/call" && m["params"]["name"] == tool) out.push_back(m["params"]["arguments"]);
    }
    return out;
  }

  static bool driver_running() { return mcp::clients().map.contains("browser"); }
  // The ordinary output gate refuses with kSessionActive while a session is open, so gate_open()
  // is true only when no session holds it.
  static bool gate_open() { return sec::output_gate::ordinary().ok(); }

  testkit::Service site;
  secrets_testing::OpStandin standin;
  testkit::TempDir dir;
  rvz::proc::Fd reader;
};

// One runtime per test; the registry, catalog and sessions are emptied after.
template <typename F>
void with_bench(F body) {
  // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  rt::Runtime runtime(mcp_testing::small_runtime());
  mcp::set_limits(mcp_testing::short_limits());
  // Limits are reset before and after the test, so a test's set_limits does not carry over to the
  // next test.
  session::set_limits({});
  browser::set_limits({});
  Bench bench;
  // Order matters: the alias must be installed and the driver registered before the body runs.
  // Sessions are closed before the clients shut down, and then the catalog is emptied.
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await bench.install(bench.alias());
    co_await bench.start_driver();
    co_await body(bench);
    co_await session::close_all();
    co_await mcp::shutdown_all();
    auto emptying = sec::set_catalog({});
    (void)co_await std::move(emptying);
  }());
  session::set_limits({});
  browser::set_limits({});
}

// Folding errors into an "error: " string lets each expected value be either a result or a
// message.
Json value_of(const rvz::Result<Json>& r) { return r.ok() ? *r : Json("error: " + r.error()); }

const Json kLoggedIn = Json::parse(R"({"submitted":true,"status":200})");

TEST(ProtectedBrowserCall, ReplyChecks) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto channel = co_await mcp::execution::ProtectedBrowserPeer::lookup("browser");
    EXPECT_TRUE(channel.ok());
    if (!channel.ok()) co_return;
    // Arguments must be a JSON object. The array is refused before anything reaches the driver, as
    // the empty call log confirms.
    auto array = co_await session::call(*channel, "__radi_browser_status", Json::array());
    EXPECT_EQ(array.error(), session::kBadArguments);
    EXPECT_TRUE(b.calls_of("__radi_browser_status").empty()) << "nothing was sent";

    // A JSON string literal of exactly 1024 bytes (1022 letters plus two quotes) is accepted. One
    // trailing space makes 1025 bytes and is refused.
    const std::string json1024 = "\"" + std::string(1022, 'a') + "\"";
    struct Case {
      Json reply;
      Json expected;
    };
    // A reply with two text items, with isError, or with no content fails with the general
    // message. A single text item is parsed as JSON, and a non-string text value is refused as an
    // invalid status.
    const std::vector<Case> cases = {
        {{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "1"}}, {{"type", "text"}, {"text", "2"}}})}}}},
         "error: protected browser operation failed"},
        {{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "{}"}}})}, {"isError", true}}}},
         "error: protected browser operation failed"},
        {{{"result", {{"content", Json::array()}}}}, "error: protected browser operation failed"},
        {{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "{\"a\":1}"}}})}}}}, Json{{"a", 1}}},
        {{{"text", json1024}}, Json(std::string(1022, 'a'))},
        {{{"text", json1024 + " "}}, "error: invalid browser status"},
        {{{"text", "7"}}, 7},
        {{{"text", "not json"}}, "error: invalid browser status"},
        {{{"result", {{"content", Json::array({{{"type", "text"}, {"text", 7}}})}}}}, "error: invalid browser status"},
    };
    for (const auto& c : cases) {
      b.script({{"__radi_browser_status", c.reply}});
      auto r = co_await session::call(*channel, "__radi_browser_status", Json::object());
      EXPECT_EQ(value_of(r), c.expected) << c.reply.dump();
    }
    // With a 300 ms call limit, a driver that never answers ends the call with kTimedOut.
    session::set_limits({.call = 300ms});
    b.script({{"__radi_browser_status", {{"silent", true}}}});
    auto silent = co_await session::call(*channel, "__radi_browser_status", Json::object());
    EXPECT_EQ(silent.error(), session::kTimedOut);
  });
}

TEST(ProtectedBrowserLogin, SessionLifecycle) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    auto logged = co_await browser::login(kRef, paths);
    EXPECT_EQ(value_of(logged), kLoggedIn);

    // The values went out once, on the private pipe only, after the driver named its session.
    Json line = Json::parse(b.private_bytes());
    EXPECT_EQ(line, (Json{{"session", kDriverId}, {"values", {{"username", "alice"}, {"password", kCanary}}}}));
    EXPECT_EQ(b.driver_log().find(kCanary), std::string::npos);
    auto prepared = b.calls_of("__radi_browser_prepare");
    EXPECT_EQ(prepared.size(), 1u);
    if (!prepared.empty()) {
      EXPECT_EQ(prepared[0]["address"], "127.0.0.1");
      EXPECT_EQ(prepared[0]["page_url"], b.site.base_url() + "/login");
    }
    // Every request the site saw is a HEAD preflight, and no header of any of them carries the
    // password.
    for (const auto& r : b.site.http_requests()) {
      EXPECT_EQ(r.method, "HEAD");
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kCanary), std::string::npos) << name;
    }

    // While open: ordinary tools refused, a second login refused, other references unknown.
    EXPECT_EQ(sec::output_gate::ordinary().error(), sec::output_gate::kSessionActive);
    EXPECT_EQ((co_await browser::login(kRef, paths)).error(), browser::kSessionOpen);
    // References are matched exactly: a changed letter, a trailing space or another alias name all
    // find no session.
    for (const std::string other : {"secret://site/passwore", "secret://site/password ", "secret://sit/password"})
      EXPECT_EQ((co_await browser::status(other)).error(), session::kNoSession) << other;
    EXPECT_EQ(value_of(co_await browser::status(kRef)), Json::parse(R"({"active":true,"submitted":true})"));
    EXPECT_EQ(value_of(co_await browser::perform(kRef, "go")), Json::parse(R"({"performed":true})"));
    EXPECT_EQ(b.calls_of("__radi_browser_action").back(), (Json{{"session", kDriverId}, {"action", "go"}}));

    // A name outside the grant ends the session; so does a missing one.
    EXPECT_EQ((co_await browser::perform(kRef, "delete")).error(), browser::kActionNotAllowed);
    EXPECT_EQ((co_await browser::status(kRef)).error(), session::kNoSession);
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
    EXPECT_EQ((co_await browser::perform(kRef, std::nullopt)).error(), browser::kActionNameMissing);
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));

    // Active but not submitted counts as ended.
    EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
    // A status reporting active but not submitted is treated as the end of the session.
    b.script({{"__radi_browser_status", {{"value", {{"active", true}, {"submitted", false}}}}}});
    EXPECT_EQ((co_await browser::status(kRef)).error(), browser::kSessionEnded);
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    b.script(Json::object());

    // A confirmed close keeps the driver running and opens the gate before answering.
    EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
    EXPECT_EQ(value_of(co_await browser::close(kRef)), Json::parse(R"({"closed":true})"));
    EXPECT_TRUE(Bench::gate_open());
    EXPECT_TRUE(Bench::driver_running());
    EXPECT_EQ((co_await browser::close(kRef)).error(), session::kNoSession);

    // An edit of the alias ends a stored session at the catalog's replacement.
    EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
    // Installing an equal alias leaves the session open. Any change, even only a label, closes it
    // when the catalog is replaced.
    auto unchanged = b.alias();
    co_await b.install(unchanged);
    EXPECT_FALSE(Bench::gate_open()) << "an equal alias keeps the session";
    auto relabelled = b.alias();
    relabelled.label = "Site";
    co_await b.install(relabelled);
    EXPECT_EQ((co_await browser::status(kRef)).error(), session::kNoSession);
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
  });
}

TEST(ProtectedBrowserLogin, IdleSessionsExpireAndUsedOnesStay) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    // Idle time is 3000 ms, checked every 100 ms. Eight status calls 500 ms apart span 4 s, and
    // each call restarts the idle clock.
    session::set_limits({.call = 20s, .idle = 3000ms, .tick = 100ms});
    EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
    // Used more often than the idle time: still open well past it.
    for (int i = 0; i < 8; ++i) {
      co_await rt::sleep(500ms);
      EXPECT_EQ(value_of(co_await browser::status(kRef)), Json::parse(R"({"active":true,"submitted":true})")) << i;
    }
    // Left alone: closed by the expiry, and the gate opens.
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    EXPECT_EQ((co_await browser::status(kRef)).error(), session::kNoSession);
    // Expiry sends exactly one close to the driver.
    EXPECT_EQ(b.calls_of("__radi_browser_close").size(), 1u);
  });
}

TEST(ProtectedBrowserLogin, UnconfirmedClosesStopTheDriverFirst) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    session::set_limits({.call = 500ms});
    // Each reply fails to confirm the close: an extra key, the string "true", or silence. close
    // still answers closed, but it stops the driver first; the loop restarts the driver for the
    // next reply.
    const std::vector<Json> closes = {Json{{"value", {{"closed", true}, {"extra", 1}}}}, Json{{"value", {{"closed", "true"}}}},
                                      Json{{"silent", true}}};
    for (const auto& reply : closes) {
      if (!Bench::driver_running()) co_await b.start_driver();
      EXPECT_EQ(value_of(co_await browser::login(kRef, paths)), kLoggedIn);
      b.script({{"__radi_browser_close", reply}});
      EXPECT_EQ(value_of(co_await browser::close(kRef)), Json::parse(R"({"closed":true})"));
      EXPECT_FALSE(Bench::driver_running()) << reply.dump();
      EXPECT_TRUE(Bench::gate_open());
      b.script(Json::object());
    }
  });
}

TEST(ProtectedBrowserLogin, RefusalsLeaveNoSession) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    const std::string id35 = kDriverId.substr(0, 35);
    struct Case {
      Json script;
      std::string expected;
    };
    // Ids 35 or 37 characters long, or with a non-hex first character, are refused. The sixth
    // case's differently shaped id is accepted, so the check is not one fixed layout. An extra key
    // or a non-boolean ready counts as an unconfirmed form. Status must be an integer from 100 to
    // 599: 99, 600, 200.0 and "200" are all refused.
    const std::vector<Case> cases = {
        {{{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", id35}}}}}}, "error: invalid protected browser session"},
        {{{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", kDriverId + "0"}}}}}}, "error: invalid protected browser session"},
        {{{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", "g" + kDriverId.substr(1)}}}}}}, "error: invalid protected browser session"},
        {{{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", kDriverId}, {"x", 1}}}}}}, "error: protected browser did not confirm the configured form"},
        {{{"__radi_browser_prepare", {{"value", {{"ready", 1}, {"session", kDriverId}}}}}}, "error: protected browser did not confirm the configured form"},
        {{{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", "0123456789abcdef0123456789ABCDEF-1-2"}}}}}}, kLoggedIn.dump()},
        {{{"__radi_browser_submit", {{"value", {{"submitted", true}, {"status", 99}}}}}}, "error: invalid browser submission status"},
        {{{"__radi_browser_submit", {{"value", {{"submitted", true}, {"status", 600}}}}}}, "error: invalid browser submission status"},
        {{{"__radi_browser_submit", {{"text", R"({"submitted":true,"status":200.0})"}}}}, "error: invalid browser submission status"},
        {{{"__radi_browser_submit", {{"value", {{"submitted", true}, {"status", "200"}}}}}}, "error: invalid browser submission status"},
        {{{"__radi_browser_submit", {{"value", {{"submitted", true}, {"status", 100}}}}}}, R"({"submitted":true,"status":100})"},
        {{{"__radi_browser_submit", {{"value", {{"submitted", true}, {"status", 599}}}}}}, R"({"submitted":true,"status":599})"},
        {{{"__radi_browser_prepare", {{"result", {{"content", Json::array({{{"type", "text"}, {"text", "x"}}})}, {"isError", true}}}}}},
         "error: protected browser operation failed"},
    };
    for (const auto& c : cases) {
      b.script(c.script);
      auto r = co_await browser::login(kRef, paths);
      const Json got = value_of(r);
      EXPECT_EQ(r.ok() ? got.dump() : got.get<std::string>(), c.expected) << c.script.dump();
      (void)co_await browser::close(kRef);
      EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open)) << c.script.dump();
      EXPECT_EQ((co_await browser::status(kRef)).error(), session::kNoSession);
    }
    b.script(Json::object());
    (void)b.private_bytes();

    // Preflight refusals, before the driver is asked anything.
    const std::size_t prepares = b.calls_of("__radi_browser_prepare").size();
    co_await b.install(b.alias("/moved"));
    // A redirect and a 404 both give kPreflightStatus; trusting an unrelated CA gives
    // kPreflightFailed.
    EXPECT_EQ((co_await browser::login(kRef, paths)).error(), browser::kPreflightStatus);
    co_await b.install(b.alias("/missing"));
    EXPECT_EQ((co_await browser::login(kRef, paths)).error(), browser::kPreflightStatus);
    auto wrong_ca = b.alias();
    std::get<sec::browser_policy::BrowserGrant>(wrong_ca.usages[0]).ca_pem = testkit::make_test_pki().ca_cert_pem;
    co_await b.install(wrong_ca);
    EXPECT_EQ((co_await browser::login(kRef, paths)).error(), browser::kPreflightFailed);
    EXPECT_EQ(b.calls_of("__radi_browser_prepare").size(), prepares);
    EXPECT_TRUE(Bench::gate_open());

    // Authorization: no grant for the field, an unknown alias, two grants for one field.
    co_await b.install(b.alias());
    // The grant's field is password, so username has no browser grant.
    EXPECT_EQ((co_await browser::login("secret://site/username", paths)).error(), browser::kNotAllowed);
    EXPECT_EQ((co_await browser::login("secret://other/password", paths)).error(), browser::kAliasMissing);
    {
      auto twice = b.alias();
      twice.usages.push_back(b.grant());
      // Writing the catalog directly, under its mutex, is the only way to hold two browser grants
      // for one field.
      auto lock = co_await sec::catalog().mutex.lock();
      sec::catalog().aliases = {twice};  // past the validation, which would refuse it
    }
    EXPECT_EQ((co_await browser::login(kRef, paths)).error(), browser::kTwoPolicies);
    co_await b.install(b.alias());

    // A value that cannot be read: nothing is fed, the half-built session ends.
    b.standin.on(kRead + "password", {{"stderr", "[ERROR] item not found"}, {"exit", 1}});
    auto unread = co_await browser::login(kRef, paths);
    EXPECT_FALSE(unread.ok());
    EXPECT_EQ(b.private_bytes(), "");
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    EXPECT_EQ((co_await browser::status(kRef)).error(), session::kNoSession);
  });
}

TEST(ProtectedBrowserLogin, AliasEditedBeforeTheFeed) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    const auto go = b.dir / "go";
    // The prepare reply waits until the file "go" exists, holding login suspended while the alias
    // is edited.
    b.script({{"__radi_browser_prepare", {{"value", {{"ready", true}, {"session", kDriverId}}}, {"wait_for", go.string()}}}});
    auto ex = co_await asio::this_coro::executor;
    // The result lives in a shared_ptr captured by value, so the spawned task can store into it.
    auto result = std::make_shared<std::optional<rvz::Result<Json>>>();
    auto task = rt::spawn(ex, [result, paths]() -> asio::awaitable<void> {
      result->emplace(co_await browser::login(kRef, paths));
    });
    EXPECT_TRUE(co_await mcp_testing::eventually([&] { return !b.calls_of("__radi_browser_prepare").empty(); }));
    auto edited = b.alias();
    edited.label = "edited";
    co_await b.install(edited);
    // Releasing prepare after the edit makes login see the changed alias before submitting, and it
    // refuses with kChangedBeforeSubmit.
    testkit::write_file(go, "");
    (void)co_await task.join();
    EXPECT_TRUE(*result && !(*result)->ok());
    if (*result && !(*result)->ok()) {
      EXPECT_EQ((*result)->error(), browser::kChangedBeforeSubmit);
    }
    EXPECT_EQ(b.private_bytes(), "") << "no value reached the pipe";
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    EXPECT_TRUE(b.calls_of("__radi_browser_submit").empty());
  });
}

TEST(ProtectedBrowserRequest, AuditedEntry) {
  with_bench([](Bench& b) -> asio::awaitable<void> {
    auto paths = rvz::host::Paths(b.dir.path());
    auto run = [&](browser::BrowserOperation op, std::optional<std::string> action = std::nullopt,
                   std::string ref = kRef) -> asio::awaitable<Json> {
      browser::BrowserRequest r{std::move(ref), op, std::move(action)};
      // Each audited call adds one secret log record, checked in order against rows below.
      co_return value_of(co_await sec::audit::execute_browser_audited(paths, std::move(r)));
    };
    using Op = browser::BrowserOperation;
    EXPECT_EQ(co_await run(Op::login), kLoggedIn);
    // Only the action operation accepts an action name.
    EXPECT_EQ(co_await run(Op::status, "go"), Json("error: only a browser action accepts an action name"));
    EXPECT_EQ(co_await run(Op::action, "go"), Json::parse(R"({"performed":true})"));
    {
      // Holding the only permit makes the next operation refuse at once; the permit is released at
      // the end of this block.
      auto held = browser::slot().try_acquire();
      EXPECT_EQ(co_await run(Op::status), Json("error: another protected browser operation is active"));
    }
    // A malformed reference is logged as "unavailable", with a null origin.
    EXPECT_EQ(co_await run(Op::status, std::nullopt, "secret:/site/password"), Json("error: malformed secret reference"));
    EXPECT_EQ(co_await run(Op::close), Json::parse(R"({"closed":true})"));
    EXPECT_EQ(co_await run(Op::login, std::nullopt, "secret://site/username"),
              Json("error: browser secret use is not allowed by local policy"));

    // Past the limit the operation is abandoned, its half-built session cleaned up.
    browser::set_limits({.whole = 400ms});
    b.script({{"__radi_browser_submit", {{"silent", true}}}});
    EXPECT_EQ(co_await run(Op::login), Json("error: protected browser request timed out"));
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));
    EXPECT_TRUE(browser::slot().try_acquire().has_value()) << "the permit is free again";
    browser::set_limits({});
    b.script(Json::object());

    // An abandoned caller leaves "cancelled".
    auto ex = co_await asio::this_coro::executor;
    b.script({{"__radi_browser_submit", {{"silent", true}}}});
    auto task = rt::spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await run(Op::login); });
    EXPECT_TRUE(co_await mcp_testing::eventually([&] { return !b.calls_of("__radi_browser_submit").empty(); }));
    // Aborting the waiting caller is logged as "cancelled", and the session still ends.
    task.abort();
    (void)co_await task.join();
    EXPECT_TRUE(co_await mcp_testing::eventually(Bench::gate_open));

    // At most 100 of the most recent "secret" records, expected one per run() call in the order of
    // rows.
    const auto records = rvz::logs::recent(paths, 100, "secret");
    struct Row {
      const char* reference;
      const char* usage;
      Json origin;
      const char* result;
    };
    const Json origin = b.site.base_url();
    const Row rows[] = {
        {"secret://site/password", "browser_login", origin, "success"},
        {"secret://site/password", "browser_status", origin, "denied_or_failed"},
        {"secret://site/password", "browser_action", origin, "success"},
        {"secret://site/password", "browser_status", origin, "denied_or_failed"},
        {"unavailable", "browser_status", nullptr, "denied_or_failed"},
        {"secret://site/password", "browser_close", origin, "success"},
        {"secret://site/username", "browser_login", nullptr, "denied_or_failed"},
        {"secret://site/password", "browser_login", origin, "denied_or_failed"},
        {"secret://site/password", "browser_login", origin, "cancelled"},
    };
    EXPECT_EQ(records.size(), std::size(rows));
    for (std::size_t i = 0; i < std::min(records.size(), std::size(rows)); ++i) {
      const Json& e = records[i]["entry"];
      EXPECT_EQ(e["reference"], rows[i].reference) << i;
      EXPECT_EQ(e["usage"], rows[i].usage) << i;
      EXPECT_EQ(e["origin"], rows[i].origin) << i;
      EXPECT_EQ(e["result"], rows[i].result) << i;
    }
    // The whole log file must not contain the password.
    EXPECT_EQ(testkit::read_file(paths.logs_path()).find(kCanary), std::string::npos);
  });
}

TEST(ProtectedBrowserRequest, DecodesTheToolsForms) {
  struct Case {
    const char* json;
    const char* reference;  // nullptr: refused
    browser::BrowserOperation op;
    std::optional<std::string> action;
  };
  using Op = browser::BrowserOperation;
  // The object form takes operation as a string or as a one-key object with a null value, and
  // defaults to login. The array form is [reference, operation, action]. Refused: a wrong-case
  // name, two keys, a non-null value, an unknown key, a non-string action, a missing reference,
  // four elements, an empty array and a bare string.
  const Case cases[] = {
      {R"({"reference":"r"})", "r", Op::login, std::nullopt},
      {R"({"reference":"r","operation":{"status":null}})", "r", Op::status, std::nullopt},
      {R"({"reference":"r","operation":"close","action":null})", "r", Op::close, std::nullopt},
      {R"({"reference":"r","operation":"action","action":"go"})", "r", Op::action, "go"},
      {R"(["r","action","go"])", "r", Op::action, "go"},
      {R"(["r"])", "r", Op::login, std::nullopt},
      {R"({"reference":"r","operation":"Login"})", nullptr, Op::login, std::nullopt},
      {R"({"reference":"r","operation":{"login":null,"close":null}})", nullptr, Op::login, std::nullopt},
      {R"({"reference":"r","operation":{"login":1}})", nullptr, Op::login, std::nullopt},
      {R"({"reference":"r","actions":"go"})", nullptr, Op::login, std::nullopt},
      {R"({"reference":"r","action":7})", nullptr, Op::login, std::nullopt},
      {R"({"operation":"login"})", nullptr, Op::login, std::nullopt},
      {R"(["r","login",null,1])", nullptr, Op::login, std::nullopt},
      {R"([])", nullptr, Op::login, std::nullopt},
      {R"("r")", nullptr, Op::login, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = browser::from_json(Json::parse(c.json));
    if (c.reference == nullptr) {
      EXPECT_FALSE(r.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(r->reference, c.reference);
    EXPECT_EQ(r->operation, c.op) << c.json;
    EXPECT_EQ(r->action, c.action) << c.json;
  }
}

}  // namespace browser_test
