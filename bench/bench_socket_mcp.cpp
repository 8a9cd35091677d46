// tools/call of the everything server's echo tool through the whole socket
// path (test service -> presence link -> request table -> local server -> back)
// side by side with a bare MCP client calling a second instance of the same
// server over its standard streams, in one run; 1 and 32 calls in flight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/events.hpp"
#include "mcp/registry.hpp"
#include "rt/rt.hpp"
#include "testkit/service.hpp"
#include "ws/ctx.hpp"
#include "ws/mcp_requests.hpp"
#include "ws/slot.hpp"
#include "bare_mcp.hpp"
#include "service_rounds.hpp"
#include "mcp_support.hpp"

namespace {

namespace asio = boost::asio;
namespace dv = reda_vovu_zira;
namespace mcp = dv::mcp;
namespace rt = dv::rt;
namespace ws = dv::ws;
using dv::json::Json;
using namespace std::chrono_literals;

using bench_support::everything;

struct Fixture {
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    // BENCH_WORKERS: the worker threads of the node side (2 unless set).
    const char* w = std::getenv("BENCH_WORKERS");
    o.worker_threads = w != nullptr && *w != '\0' ? static_cast<std::size_t>(std::atoi(w)) : 2;
    return o;
  }()};
  testkit::Service svc;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench-socket-mcp";
  rt::Task link;
  std::optional<mcp::Running> bare;
  bench_support::ServiceRounds rounds{svc};
  bool ok = false;

  Fixture() {
    std::filesystem::create_directories(dir);
    ws::mcp_requests::install(runtime.executor());
    runtime.block_on([this]() -> asio::awaitable<void> {
      std::vector<mcp::McpServerConfig> entries{everything("ev")};
      (void)co_await mcp::sync_servers(entries, "deza-vezi");  // the server is looked for below
      auto bare_entry = everything("bare");
      auto started = co_await mcp::start(bare_entry, "deza-vezi");
      if (started.ok()) bare.emplace(std::move(*started));
    }());
    link = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths(dir), nullptr}, svc.ws_url() + "?client_type=radi",
                       "test-token");
    auto c = svc.wait_connection(0);
    if (!c || !bare) return;
    rounds.conn = c->id;
    // tools/list fills the routing table.
    ok = round(1, "tools/list");
  }
  ~Fixture() {
    (void)ws::close();
    runtime.block_on([this]() -> asio::awaitable<void> {
      (void)co_await rt::with_timeout(link.join(), 5s);
      if (bare) co_await bare->generation->stop();
      co_await mcp::shutdown_all();
    }());
    std::filesystem::remove_all(dir);
  }

  bool round(std::size_t count, const std::string& method = "tools/call") { return rounds.round(count, method); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same path with "ping", which no local server sees: the socket's own share.
void BM_SocketPing(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  bool failed = false;
  for (auto _ : state) failed = failed || !f.round(in_flight, "ping");
  if (failed) state.SkipWithError("a ping failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

void BM_SocketEcho(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  bool failed = false;
  for (auto _ : state) failed = failed || !f.round(in_flight);
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

void BM_BareClientEcho(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the socket path did not come up");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const bool failed = !bench_support::bare_echo_rounds(state, f.runtime, f.bare->peer, in_flight);
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

BENCHMARK(BM_BareClientEcho)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_SocketPing)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_SocketEcho)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
