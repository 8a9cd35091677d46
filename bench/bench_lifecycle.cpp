// The lifecycle commands beside what they stand for, in one run:
// - `run --daemon` until its success line, beside a foreground `run` until
//   its status.json names it;
// - `stop` until it reports, beside SIGTERM sent by hand until the process
//   is gone;
// - verifying a 200 MB update (the signed manifest, then the archive's
//   SHA-256 as it arrives; the digest is made to mismatch so nothing is
//   installed), beside `minisign -V` and `sha256sum` of the same files, and
//   beside curl fetching the archive alone from the same service.
// Targets: each lifecycle figure within 250 ms; the update within 1.2x.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>

#include "../deza-vezi/tests/run/node_support.hpp"
#include "../deza-vezi/tests/update/support.hpp"

namespace {

using node_test::Profile;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

testkit::RunOptions options(const Profile& profile) {
  testkit::RunOptions o;
  o.env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "HOME=" + profile.dir().string(),
           "XDG_CONFIG_HOME=" + (profile / "xdg").string(), "PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn"};
  o.unset_env = {"DEZA_VEZI_TOKEN", "SSL_CERT_FILE"};
  return o;
}

void BM_DaemonBesideForeground(benchmark::State& state) {
  testkit::Service service;
  Profile profile(service);
  profile.store_token("test-token", "s");
  const auto opts = options(profile);
  const std::regex started(R"(pid (\d+)\))");
  double daemon_s = 0, stop_s = 0, fg_s = 0, term_s = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto r = testkit::run({testkit::program_path(), "run", "--daemon"}, opts);
    const double d = since(t0);
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, started)) {
      state.SkipWithError(("run --daemon failed: " + r.err).c_str());
      return;
    }
    t0 = Steady::now();
    auto s = testkit::run({testkit::program_path(), "stop"}, opts);
    const double st = since(t0);
    if (s.status != 0) {
      state.SkipWithError(("stop failed: " + s.err).c_str());
      return;
    }

    // The same node in the foreground, and stopped by hand.
    fs::remove(profile / "status.json");
    t0 = Steady::now();
    node_test::Node node(profile, {"SPDLOG_LEVEL=warn"});
    const bool up = node_test::eventually(
        [&] { return profile.status_is([&](const auto& j) { return j.value("pid", 0) == node.pid(); }); }, 15s);
    const double f = since(t0);
    t0 = Steady::now();
    node.signal(SIGTERM);
    const auto exit = node.wait_exit(15s);
    const double t = since(t0);
    if (!up || !exit) {
      state.SkipWithError("the foreground node did not come up or go");
      return;
    }
    daemon_s += d, stop_s += st, fg_s += f, term_s += t;
    ++n;
    state.SetIterationTime(d + st);
  }
  state.counters["run_daemon_s"] = daemon_s / n;
  state.counters["foreground_status_s"] = fg_s / n;
  state.counters["daemon_minus_foreground_s"] = (daemon_s - fg_s) / n;
  state.counters["stop_s"] = stop_s / n;
  state.counters["sigterm_by_hand_s"] = term_s / n;
  state.counters["stop_minus_by_hand_s"] = (stop_s - term_s) / n;
  state.counters["target_within_s"] = 0.25;
}
BENCHMARK(BM_DaemonBesideForeground)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Verify200MBUpdate(benchmark::State& state) {
  update_test::Site site;
  // 200 MB of incompressible bytes stand for the archive.
  std::string archive(200u << 20, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
    const auto v = rng();
    std::memcpy(archive.data() + i, &v, 8);
  }
  const std::string digest = site.put_archive(archive);
  site.offer(site.manifest("9.0.0", std::string(64, '0')));  // never matches: nothing installed
  const fs::path pub = update_test::key_dir() / "test.pub";
  double ours = 0, theirs = 0, transfer = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto r = site.update();
    const double o = since(t0);
    if (r.err.find("checksum mismatch") == std::string::npos || r.err.find(digest) == std::string::npos) {
      state.SkipWithError(("update did not verify: " + r.err).c_str());
      return;
    }
    t0 = Steady::now();
    auto v = testkit::run({"minisign", "-V", "-q", "-p", pub.string(), "-m", (site.work / "radi-latest.json").string(),
                           "-x", (site.work / "sig").string()});
    auto h = testkit::run({"sha256sum", (site.work / "served.tar.gz").string()});
    const double t = since(t0);
    if (v.status != 0 || h.out.substr(0, 64) != digest) {
      state.SkipWithError("minisign or sha256sum disagreed");
      return;
    }
    // The transfer alone from the same (test-code) service, for the breakdown.
    t0 = Steady::now();
    (void)testkit::run({"curl", "-s", "-o", "/dev/null", site.archive_url()});
    transfer += since(t0);
    ours += o, theirs += t;
    ++n;
    state.SetIterationTime(o);
  }
  state.counters["curl_transfer_only_s"] = transfer / n;
  state.counters["update_verify_s"] = ours / n;
  state.counters["minisign_sha256sum_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["target_ratio"] = 1.2;
}
BENCHMARK(BM_Verify200MBUpdate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
