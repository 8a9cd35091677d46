// Pairing while a node runs: the time from `pair` storing the new token to
// the running node connecting with it, over ten pairings against the local
// test service (which approves each pairing at its first claim). The node
// looks for a new token on its 2 s tick, so the wait is about 1 s on average
// plus the reconnect; the pairings are spread over the phases of that tick.
//
// Two figures per pairing: the one `pair` prints ("connected with the new
// token (N.Ns)", measured until status.json shows the new stamp), and the one
// the service sees, from the token stamp's modification time to the presence
// handshake carrying the new token.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../deza-vezi/tests/run/node_support.hpp"
#include "testkit/service_api.hpp"

namespace {

using node_test::Node;
using node_test::Profile;
using node_test::fs::path;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr double TICK_S = 2.0;  // the node's configuration tick
constexpr int PAIRINGS = 10;

std::string test_program() {
  return (path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// The token stamp's modification time on the steady clock.
std::optional<Steady::time_point> stamp_time(const path& stamp) {
  struct stat st {};
  if (::stat(stamp.c_str(), &st) != 0) return std::nullopt;
  const auto wall = Wall::time_point(std::chrono::duration_cast<Wall::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return Steady::now() - std::chrono::duration_cast<Steady::duration>(Wall::now() - wall);
}

void summarise(benchmark::State& state, const std::string& name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  state.counters[name + "_median_s"] = median;
  state.counters[name + "_min_s"] = v.front();
  state.counters[name + "_max_s"] = v.back();
  state.counters[name + "_spread_s"] = v.back() - v.front();
}

void BM_PairToConnected(benchmark::State& state) {
  testkit::Service service;
  testkit::ApiOptions api_options;
  api_options.approve_after = 0ms;
  testkit::ServiceApi api(service, api_options);
  Profile profile(service);
  profile.store_token(api.issue_key(), "first");
  Node node(profile);
  if (!node_test::eventually(
          [&] { return profile.status_is([](const auto& s) { return s.value("ws", "") == "open"; }); }, 20s)) {
    state.SkipWithError(("the node did not connect: " + node.log()).c_str());
    return;
  }

  testkit::RunOptions run_options;
  run_options.env = {
      "DEZA_VEZI_DIR=" + profile.dir().string(),
      "HOME=" + profile.dir().string(),
      "XDG_CONFIG_HOME=" + (profile / "xdg").string(),
      "PATH=" + (testkit::source_dir() / "testing" / "standins").string() + ":/usr/bin:/bin",
      "DV_STANDIN_LOG=" + (profile / "standins.log").string(),
      "DEZA_VEZI_TEST_SYSTEM_UNIT_DIR=" + (profile / "system-units").string(),
      "DEZA_VEZI_TEST_PAIR_POLL_MS=50",
      "DEZA_VEZI_TEST_PAIR_HOLD_MS=20000",
      "SPDLOG_LEVEL=warn",
  };
  run_options.unset_env = {"DEZA_VEZI_TOKEN", "SSL_CERT_FILE", "DBUS_SESSION_BUS_ADDRESS"};
  const std::regex reported("connected with the new token \\(([0-9]+\\.[0-9])s\\)");

  std::vector<double> seen, printed;
  int round = 0;
  for (auto _ : state) {
    // Not timed: start each pairing at another phase of the node's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 * (round % PAIRINGS) / PAIRINGS));
    const std::size_t from = service.handshakes().size();
    const auto r = testkit::run({test_program(), "pair", "--force"}, run_options);
    const auto pairings = api.pairings();
    std::smatch m;
    if (r.status != 0 || pairings.size() != static_cast<std::size_t>(round + 1) || !pairings.back().token ||
        !std::regex_search(r.out, m, reported)) {
      state.SkipWithError(("pairing " + std::to_string(round) + " failed: " + r.out + r.err).c_str());
      return;
    }
    const std::string token = *pairings.back().token;
    const auto hs = service.wait_handshake(
        [&](const testkit::Handshake& h) { return h.accepted() && h.token == token; }, from, 10s);
    const auto stored = stamp_time(profile / "token-stamp");
    if (!hs || !stored) {
      state.SkipWithError("no handshake with the new token");
      return;
    }
    const double took = std::chrono::duration<double>(hs->at - *stored).count();
    seen.push_back(took);
    printed.push_back(std::stod(m[1].str()));
    state.SetIterationTime(took);
    ++round;
  }
  summarise(state, "seen", seen);
  summarise(state, "pair_printed", printed);
  state.counters["tick_s"] = TICK_S;
  state.counters["target_median_s"] = 2.5;
}
BENCHMARK(BM_PairToConnected)->UseManualTime()->Iterations(PAIRINGS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
