// tools/call of the everything server's echo tool through mcp::call_tool (the
// output gate, the registry look-up and the operation's own task) side by side
// with our bare MCP client calling the same server in the same run; 1 and 32
// calls in flight. The difference is what the gate and the registry add.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "mcp/operations.hpp"
#include "mcp/registry.hpp"
#include "rt/rt.hpp"
#include "mcp_support.hpp"

namespace {

namespace asio = boost::asio;
namespace mcp = reda_vovu_zira::mcp;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::json::Json;

using bench_support::everything;

// One runtime and two servers of the same program: one in the registry, one
// held bare.
struct Fixture {
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  std::optional<mcp::Running> bare;
  bool ok = false;

  Fixture() {
    runtime.block_on([this]() -> asio::awaitable<void> {
      std::vector<mcp::McpServerConfig> entries{everything("ev")};
      (void)co_await mcp::sync_servers(entries, "deza-vezi");  // the server is looked for below
      auto bare_entry = everything("bare");
      auto started = co_await mcp::start(bare_entry, "deza-vezi");
      if (started.ok()) bare.emplace(std::move(*started));
      auto lock = co_await mcp::clients().mu.lock();
      ok = bare.has_value() && mcp::clients().map.contains("ev");
    }());
  }
  ~Fixture() {
    runtime.block_on([this]() -> asio::awaitable<void> {
      if (bare) co_await bare->generation->stop();
      co_await mcp::shutdown_all();
    }());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

asio::awaitable<bool> gated_call() {
  auto call = mcp::call_tool("ev", "echo", Json{{"message", "ping"}});
  auto r = co_await std::move(call);
  co_return r.ok() && !r->is_error;
}

asio::awaitable<bool> bare_call(mcp::Peer peer) {
  auto call = peer.request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "ping"}}}});
  auto r = co_await std::move(call);
  co_return r.ok();
}

template <bool Gated>
void run_calls(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the everything server did not start");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  mcp::Peer peer = f.bare->peer;
  bool failed = false;
  f.runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      if (in_flight == 1) {
        bool ok = Gated ? co_await gated_call() : co_await bare_call(peer);
        failed = failed || !ok;
        continue;
      }
      auto oks = std::make_shared<std::vector<char>>(in_flight, 0);
      std::vector<rt::Task> tasks;
      tasks.reserve(in_flight);
      for (std::size_t i = 0; i < in_flight; ++i) {
        tasks.push_back(rt::spawn(ex, [oks, i, peer]() -> asio::awaitable<void> {
          (*oks)[i] = Gated ? co_await gated_call() : co_await bare_call(peer);
        }));
      }
      for (auto& t : tasks) co_await t.join();
      for (char ok : *oks) failed = failed || !ok;
    }
  }());
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

void BM_BareClientEcho(benchmark::State& state) { run_calls<false>(state); }
void BM_GatedCallToolEcho(benchmark::State& state) { run_calls<true>(state); }

BENCHMARK(BM_BareClientEcho)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_GatedCallToolEcho)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
