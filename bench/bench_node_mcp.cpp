// The real `deza-vezi run` serving tools/call of the everything server's echo
// tool, driven over its presence link by the local test service (one thread
// of its own), side by side with a bare MCP client calling a second instance
// of the same server over its standard streams. The node runs with all it
// does in service: host events, status.json and logs.jsonl in its profile
// directory. The two sides alternate, block by block, in one run; 1 and 32
// calls in flight, and "ping", which no local server sees.
//
//   BENCH_NODE_ROUNDS: how many times each block runs (3 unless set)
//   BENCH_NODE_BASELINE: another deza-vezi program (an older build) driven
//                        the same way beside this one (BM_BaselineEcho, BM_BaselinePing)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_mcp.hpp"
#include "mcp/registry.hpp"
#include "mcp_support.hpp"
#include "program.hpp"
#include "rt/rt.hpp"
#include "service_rounds.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace bench_node_mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mcp = reda_vovu_zira::mcp;
namespace rt = reda_vovu_zira::rt;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

struct Fixture {
  testkit::TempDir dir;
  testkit::Service svc;
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  pid_t node = -1;
  std::optional<mcp::Running> bare;
  bench_support::ServiceRounds rounds{svc};
  bool ok = false;

  explicit Fixture(const std::string& program) {
    const auto server = bench_support::everything("ev");
    testkit::write_file(dir / "config.toml",
                        "api_url = " + quoted(svc.api_url()) +
                            "\ndevice_name = \"bench\"\ntoken_store = \"file\"\n\n"
                            "[[mcp_servers]]\nid = \"ev\"\nname = \"ev\"\ncommand = \"node\"\nargs = [" +
                            quoted(server.args.at(0)) + "]\nenabled = true\n");
    testkit::write_file(dir / "token", "test-token\n");
    fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("DEZA_VEZI_", 0) != 0) env.emplace_back(*e);
    env.push_back("DEZA_VEZI_DIR=" + dir.path().string());
    env.push_back("SPDLOG_LEVEL=warn");
    node = testkit::spawn_logged({program, "run"}, env, dir / "node.log");
    if (node <= 0) return;

    runtime.block_on([this]() -> asio::awaitable<void> {
      auto bare_entry = bench_support::everything("bare");
      auto started = co_await mcp::start(bare_entry, "deza-vezi");
      if (started.ok()) bare.emplace(std::move(*started));
    }());
    auto c = svc.wait_connection(0, 30s);
    if (!c || !bare) return;
    rounds.conn = c->id;
    // The node lists its tools once its server is up: wait for the echo tool to answer.
    for (int i = 0; i < 100 && !ok; ++i) {
      ok = rounds.round(1, "tools/list") && rounds.round(1);
      if (!ok) std::this_thread::sleep_for(100ms);
    }
  }

  ~Fixture() {
    if (node > 0) {
      ::kill(node, SIGTERM);
      int st = 0;
      ::waitpid(node, &st, 0);
    }
    runtime.block_on([this]() -> asio::awaitable<void> {
      if (bare) co_await bare->generation->stop();
    }());
  }
};

Fixture& fixture() {
  static Fixture f(bench_support::program());
  return f;
}

const char* baseline_program() {
  const char* b = std::getenv("BENCH_NODE_BASELINE");
  return b != nullptr && *b != '\0' ? b : nullptr;
}

Fixture& baseline() {
  static Fixture f(baseline_program());
  return f;
}

void through_node(benchmark::State& state, const std::string& method, Fixture& f) {
  if (!f.ok) {
    state.SkipWithError("the node did not come up");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  bool failed = false;
  bench_support::RoundTimes times;
  for (auto _ : state) {
    times.start();
    failed = failed || !f.rounds.round(in_flight, method);
    times.stop();
  }
  times.report(state);
  if (failed) state.SkipWithError("a request failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

void BM_NodeEcho(benchmark::State& state) { through_node(state, "tools/call", fixture()); }
void BM_NodePing(benchmark::State& state) { through_node(state, "ping", fixture()); }
void BM_BaselineEcho(benchmark::State& state) { through_node(state, "tools/call", baseline()); }
void BM_BaselinePing(benchmark::State& state) { through_node(state, "ping", baseline()); }

void BM_BareEcho(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the node did not come up");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  if (!bench_support::bare_echo_rounds(state, f.runtime, f.bare->peer, in_flight))
    state.SkipWithError("a call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

}  // namespace bench_node_mcp

int main(int argc, char** argv) {
  using namespace bench_node_mcp;
  int blocks = 3;
  if (const char* r = std::getenv("BENCH_NODE_ROUNDS"); r != nullptr && std::atoi(r) > 0) blocks = std::atoi(r);
  for (int b = 0; b < blocks; ++b) {
    for (int in_flight : {1, 32}) {
      benchmark::RegisterBenchmark("BM_BareEcho", BM_BareEcho)->Arg(in_flight)->UseRealTime()->MinTime(0.5);
      benchmark::RegisterBenchmark("BM_NodeEcho", BM_NodeEcho)->Arg(in_flight)->UseRealTime()->MinTime(0.5);
      if (baseline_program())
        benchmark::RegisterBenchmark("BM_BaselineEcho", BM_BaselineEcho)->Arg(in_flight)->UseRealTime()->MinTime(0.5);
    }
    benchmark::RegisterBenchmark("BM_NodePing", BM_NodePing)->Arg(1)->UseRealTime()->MinTime(0.5);
    if (baseline_program())
      benchmark::RegisterBenchmark("BM_BaselinePing", BM_BaselinePing)->Arg(1)->UseRealTime()->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
