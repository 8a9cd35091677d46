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
    o.worker_threads = 2;
    return o;
  }()};
  testkit::Service svc;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench-socket-mcp";
  rt::Task link;
  std::uint64_t conn = 0;
  std::optional<mcp::Running> bare;
  std::uint64_t next_id = 1;
  bool ok = false;

  Fixture() {
    std::filesystem::create_directories(dir);
    ws::mcp_requests::install(runtime.executor());
    runtime.block_on([this]() -> asio::awaitable<void> {
      std::vector<mcp::McpServerConfig> entries{everything("ev")};
      co_await mcp::sync_servers(entries, "deza-vezi");
      auto bare_entry = everything("bare");
      auto started = co_await mcp::start(bare_entry, "deza-vezi");
      if (started.ok()) bare.emplace(std::move(*started));
    }());
    link = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths(dir), nullptr}, svc.ws_url() + "?client_type=radi",
                       "test-token");
    auto c = svc.wait_connection(0);
    if (!c || !bare) return;
    conn = c->id;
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

  // Sends `count` requests at once and waits for every reply.
  bool round(std::size_t count, const std::string& method = "tools/call") {
    std::size_t from = svc.frames().empty() ? 0 : svc.frames().back().seq + 1;
    std::uint64_t first = next_id;
    std::vector<testkit::Step> steps;
    for (std::size_t i = 0; i < count; ++i) {
      Json payload{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}};
      if (method == "tools/call") payload["params"] = Json{{"name", "echo"}, {"arguments", {{"message", "ping"}}}};
      steps.push_back(testkit::Step::json(Json{{"type", "mcp"}, {"payload", std::move(payload)}}));
    }
    // One action for the whole burst, so the frames leave back to back.
    if (!svc.run_steps(conn, std::move(steps))) return false;
    std::size_t seen = 0;
    while (seen < count) {
      auto f = svc.wait_frame([](const testkit::Frame& fr) { return fr.is_action("mcp"); }, from, 10s);
      if (!f) return false;
      from = f->seq + 1;
      auto j = f->json();
      if (!j || !(*j)["payload"].contains("result")) return false;
      auto id = (*j)["payload"]["id"].get<std::uint64_t>();
      if (id >= first && id < next_id) ++seen;
    }
    return true;
  }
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
  mcp::Peer peer = f.bare->peer;
  bool failed = false;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      auto oks = std::make_shared<std::vector<char>>(in_flight, 0);
      std::vector<rt::Task> tasks;
      for (std::size_t i = 0; i < in_flight; ++i) {
        tasks.push_back(rt::spawn(ex, [oks, i, peer]() -> asio::awaitable<void> {
          auto call = peer.request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "ping"}}}});
          (*oks)[i] = (co_await std::move(call)).ok();
        }));
      }
      for (auto& t : tasks) co_await t.join();
      for (char ok : *oks) failed = failed || !ok;
    }
  }());
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

BENCHMARK(BM_BareClientEcho)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_SocketPing)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_SocketEcho)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
