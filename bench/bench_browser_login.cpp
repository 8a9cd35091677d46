// A full protected browser login (cold Chromium, preflight, prepare, values on
// the private pipe, submit, close) through the audited entry, side by side
// with a bare playwright-core script doing the same navigation, fill and
// submit against the same loopback login site. Both report the median wall
// time of their logins ("median_ms").
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "mcp/registry.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"
#include "rt/runtime.hpp"
#include "secrets/audit.hpp"
#include "secrets/catalog.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace browser_login_bench {

namespace rvz = reda_vovu_zira;
namespace sec = reda_vovu_zira::secrets;
using namespace std::chrono_literals;

// Both benchmarks run exactly this many iterations, and the bare script is told to do this many
// logins, so each median comes from kLogins samples.
constexpr int kLogins = 5;

// Setup shared by both benchmarks: the login site process, the replies the op program answers
// with, the browser driver server and a catalog alias whose pass field has a grant for that site.
struct World {
  testkit::TempDir dir;
  pid_t site = -1;
  rvz::json::Json info;
  rvz::rt::Runtime runtime{rvz::rt::RuntimeOptions{.worker_threads = 2}};

  World() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const std::string script = (testkit::source_dir() / "testing/browser/site.mjs").string();
    site = testkit::spawn_logged({"/usr/bin/env", "node", script, dir.path().string()}, env, dir / "site.log");
    // Polls every 10 ms for up to 3000 tries (about 30 s) and then gives up without an error, so a
    // site that never starts first shows up when site.json is read.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "site.json"); ++i) std::this_thread::sleep_for(10ms);
    // site.json supplies the port, spki and ca_pem that origin(), spki() and the grant read.
    info = rvz::json::Json::parse(testkit::read_file(dir / "site.json"));

    const std::string op_dir = (dir / "op").string();
    std::filesystem::create_directories(op_dir);
    rvz::json::Json replies = rvz::json::Json::object();
    // The keys are the alias locator below with each of its fields appended, each mapped to the
    // stdout it answers with.
    replies["read --no-newline -- op://Vault/Site/user"] = {{"stdout", "alice"}};
    replies["read --no-newline -- op://Vault/Site/pass"] = {{"stdout", "bench-value"}};
    testkit::write_file(std::filesystem::path(op_dir) / "responses.json", replies.dump());
    rvz::proc::login_shell_dirs();
    // Prepends the op-standin build directory so it is found before anything else on PATH; an
    // unset PATH falls back to /usr/bin:/bin.
    rvz::proc::env::set("PATH", (testkit::build_dir() / "testing/programs/op-standin").string() + ":" +
                                    rvz::proc::env::get("PATH").value_or("/usr/bin:/bin"));
    rvz::proc::env::set("OP_STANDIN_DIR", op_dir);

    rvz::mcp::McpServerConfig driver;
    driver.id = "browser";
    driver.name = "Browser";
    driver.command = "node";
    driver.enabled = true;
    driver.protected_browser =
        rvz::mcp::ProtectedBrowserConfig{(testkit::source_dir() / "testing/browser/playwright.cjs").string(), true, {spki()}};
    (void)runtime.block_on(rvz::mcp::sync_servers({driver}, "deza-vezi-bench"));

    sec::browser_policy::BrowserGrant g;
    g.server = "browser";
    g.field = "pass";
    g.origin = origin();
    g.page_url = origin() + "/v/bench/login";
    g.submit_url = origin() + "/v/bench/submit";
    g.form_selector = "#login";
    g.bindings = {{"user", "#user"}, {"pass", "#pass"}};
    g.allow_private = true;
    g.ca_pem = info["ca_pem"].get<std::string>();
    sec::SecretAlias a;
    a.alias = "site";
    a.locator = "op://Vault/Site";
    a.fields = {"user", "pass"};
    a.usages = {g};
    // A failed catalog throws out of the constructor, which leaves world()'s static unbuilt, so
    // the next world() call tries the whole setup again.
    auto set = runtime.block_on(sec::set_catalog({a}));
    if (!set.ok()) throw std::runtime_error(set.error());
  }
  // Shuts the MCP servers down before killing the site, then reaps the site with waitpid.
  ~World() {
    runtime.block_on(rvz::mcp::shutdown_all());
    ::kill(site, SIGTERM);
    ::waitpid(site, nullptr, 0);
  }

  std::string origin() const { return "https://localhost:" + std::to_string(info["port"].get<int>()); }
  std::string spki() const { return info["spki"].get<std::string>(); }
};

// The World is built on first use by either benchmark and then shared, so the site and driver
// start only once per run.
World& world() {
  static World w;
  return w;
}

// v is taken by value so sorting leaves the caller's samples alone; an even count picks the upper
// middle, e.g. sorted [1,2,3,4] gives 3, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One iteration is a login followed by a close on the same secret reference, timed together.
void BM_AuditedLogin(benchmark::State& state) {
  World& w = world();
  rvz::host::Paths paths(w.dir.path());
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto login = w.runtime.block_on(
        sec::audit::execute_browser_audited(paths, {"secret://site/pass", sec::browser::BrowserOperation::login, {}}));
    auto closed = w.runtime.block_on(
        sec::audit::execute_browser_audited(paths, {"secret://site/pass", sec::browser::BrowserOperation::close, {}}));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // A failed step marks the benchmark skipped, but the loop goes on and its time is still
    // recorded.
    if (!login.ok()) state.SkipWithError(login.error().c_str());
    if (!closed.ok()) state.SkipWithError(closed.error().c_str());
    state.SetIterationTime(took.count());
    times.push_back(took.count() * 1000);
  }
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_AuditedLogin)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kLogins);

// The script runs once before the loop and prints one millisecond figure per login; the loop then
// replays those figures as iteration times.
void BM_BarePlaywright(benchmark::State& state) {
  World& w = world();
  const std::string command = "node " + (testkit::source_dir() / "bench/browser_bare.mjs").string() + " " + w.origin() +
                              " " + w.spki() + " " + std::to_string(kLogins);
  std::vector<double> times;
  // If popen fails, times stays empty and the first iteration stops with the error below.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    double ms = 0;
    while (std::fscanf(p, "%lf", &ms) == 1) times.push_back(ms);
    ::pclose(p);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i >= times.size()) {
      state.SkipWithError("the bare script failed");
      break;
    }
    // The script reports milliseconds but SetIterationTime takes seconds, so 250 ms becomes 0.25.
    state.SetIterationTime(times[i++] / 1000);
  }
  state.counters["median_ms"] = median(times);
}
BENCHMARK(BM_BarePlaywright)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kLogins);

}  // namespace browser_login_bench
}  // namespace

BENCHMARK_MAIN();
