// The real `deza-vezi run` serving tools/call of the everything server's echo
// tool, driven over its presence link by a minimal WebSocket server (one
// thread, plain sockets, a burst of requests in one write and one wake-up a
// round), side by side with a bare MCP client calling a second instance of
// the same server over its standard streams. The node runs with all it
// does in service: host events, status.json and logs.jsonl in its profile
// directory. The two sides alternate, block by block, in one run; 1 and 32
// calls in flight, and "ping", which no local server sees.
//
// The node's rows carry node_cpu_us, the CPU time of the node's threads a request.
//
//   BENCH_NODE_ROUNDS: how many times each block runs (3 unless set)
//   BENCH_NODE_BLOCK_SECONDS: how long a block runs at least (0.5 unless set);
//                             many short blocks pair each node block with a
//                             bare one measured moments before it
//   BENCH_NODE_BASELINE: another deza-vezi program (an older build) driven
//                        the same way beside this one (BM_BaselineEcho, BM_BaselinePing)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_mcp.hpp"
#include "mcp/registry.hpp"
#include "mcp_support.hpp"
#include "program.hpp"
#include "rt/rt.hpp"
#include "testkit/testkit.hpp"
#include "ws_sink.hpp"

extern char** environ;

namespace bench_node_mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mcp = reda_vovu_zira::mcp;
namespace rt = reda_vovu_zira::rt;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The service address whose presence link is the sink's: "ws://host:port/ws" as "http://host:port".
std::string api_url(const bench_ws_sink::WsSink& sink) {
  const std::string u = sink.url();
  return "http" + u.substr(2, u.size() - 2 - 3);
}

// CPU time (ns) the threads of process `pid` have run so far, from their
// scheduler statistics (a thread that has ended no longer counts); with
// `named`, only the threads of that name.
std::uint64_t cpu_ns(pid_t pid, std::string_view named = {}) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (!named.empty()) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != named) continue;
    }
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// One round of "mcp" requests sent by the sink in one write and the wait for
// every reply. The sink's thread looks at each text message with a plain
// search (no JSON parse) and wakes the round once, when the last reply is in.
struct SinkRounds {
  bench_ws_sink::WsSink& sink;
  std::uint64_t next_id = 1;
  bool told = false;  // the first failure is shown on stderr

  bool failed(const std::string& why) {
    if (!told) std::fprintf(stderr, "round failed: %s\n", why.c_str());
    told = true;
    return false;
  }

  // The id of an "mcp" reply (its payload's first "id"), if it is one.
  static std::optional<std::uint64_t> reply_id(std::string_view m) {
    if (m.find("\"action\":\"mcp\"") == std::string_view::npos) return std::nullopt;
    const auto payload = m.find("\"payload\":");
    if (payload == std::string_view::npos) return std::nullopt;
    auto at = m.find("\"id\":", payload);
    if (at == std::string_view::npos) return std::nullopt;
    at += 5;
    std::uint64_t id = 0;
    bool any = false;
    for (; at < m.size() && m[at] >= '0' && m[at] <= '9'; ++at, any = true) id = id * 10 + static_cast<std::uint64_t>(m[at] - '0');
    if (!any) return std::nullopt;
    return id;
  }

  // Sends `count` requests at once (echo calls, or `method` without
  // parameters) and waits for every reply.
  bool round(std::size_t count, const std::string& method = "tools/call") {
    const std::uint64_t first = next_id;
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string t = R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                      R"(,"method":")" + method + "\"";
      if (method == "tools/call") t += R"(,"params":{"name":"echo","arguments":{"message":"ping"}})";
      t += "}}";
      texts.push_back(std::move(t));
    }
    const std::uint64_t end = next_id;
    // Written and read on the sink's thread under its lock; read here under it too.
    std::size_t seen = 0;
    std::string failure;
    sink.watch([&, first, end, count](std::string_view m, bench_ws_sink::Clock::time_point) {
      const auto id = reply_id(m);
      if (!id || *id < first || *id >= end) return false;
      if (m.find("\"result\":") == std::string_view::npos && failure.empty()) failure = std::string(m.substr(0, 300));
      ++seen;
      return seen == count || !failure.empty();
    });
    if (!sink.send_texts(texts.begin(), texts.end())) return failed("the sink could not send");
    const bool in = sink.wait([&] { return seen == count || !failure.empty(); }, 10s);
    sink.watch({});
    if (!failure.empty()) return failed(failure);
    if (!in) return failed("no reply within 10 s");
    return true;
  }
};

struct Fixture {
  testkit::TempDir dir;
  bench_ws_sink::WsSink sink;
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  pid_t node = -1;
  std::optional<mcp::Running> bare;
  SinkRounds rounds{sink};
  bool ok = false;

  explicit Fixture(const std::string& program) {
    const auto server = bench_support::everything("ev");
    testkit::write_file(dir / "config.toml",
                        "api_url = " + quoted(api_url(sink)) +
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
    if (!sink.connected() || !bare) return;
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
  const std::uint64_t cpu_before = cpu_ns(f.node);
  const std::uint64_t worker_before = cpu_ns(f.node, "dv-worker");
  for (auto _ : state) {
    times.start();
    failed = failed || !f.rounds.round(in_flight, method);
    times.stop();
  }
  const std::uint64_t cpu_after = cpu_ns(f.node);
  const std::uint64_t worker_after = cpu_ns(f.node, "dv-worker");
  times.report(state);
  // The node's own CPU time a request, which a busy machine disturbs less than
  // the rate; and the share of its runtime workers (the network threads,
  // without the blocking pool's file writes).
  if (state.iterations() > 0) {
    const auto requests = static_cast<double>(state.iterations() * in_flight);
    state.counters["node_cpu_us"] = static_cast<double>(cpu_after - cpu_before) / 1e3 / requests;
    state.counters["worker_cpu_us"] = static_cast<double>(worker_after - worker_before) / 1e3 / requests;
  }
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
  double min_time = 0.5;
  if (const char* t = std::getenv("BENCH_NODE_BLOCK_SECONDS"); t != nullptr && std::atof(t) > 0) min_time = std::atof(t);
  for (int b = 0; b < blocks; ++b) {
    for (int in_flight : {1, 32}) {
      benchmark::RegisterBenchmark("BM_BareEcho", BM_BareEcho)->Arg(in_flight)->UseRealTime()->MinTime(min_time);
      benchmark::RegisterBenchmark("BM_NodeEcho", BM_NodeEcho)->Arg(in_flight)->UseRealTime()->MinTime(min_time);
      if (baseline_program())
        benchmark::RegisterBenchmark("BM_BaselineEcho", BM_BaselineEcho)->Arg(in_flight)->UseRealTime()->MinTime(min_time);
    }
    benchmark::RegisterBenchmark("BM_NodePing", BM_NodePing)->Arg(1)->UseRealTime()->MinTime(min_time);
    if (baseline_program())
      benchmark::RegisterBenchmark("BM_BaselinePing", BM_BaselinePing)->Arg(1)->UseRealTime()->MinTime(min_time);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
