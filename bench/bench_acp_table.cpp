// The client handler and the session table side by side with what they
// cannot avoid, measured in the same run:
//
// - "updates": "session/update" notifications from the SDK-based test agent
//   (testing/acp-agents/sdk-agent.mjs, "_test/notify") delivered through the
//   client handler and the session table to a running turn's sink, beside a
//   bare peer whose handler only counts the same notifications from its own
//   copy of the agent. Counters: "ours_per_s", "bare_per_s", "rate_ratio"
//   (ours / bare; 1 is as fast as the bare peer).
// - "tool_calls": one "tool_call_update" recorded through the table into a
//   durable conversation record, beside a bare write+fsync+rename of the same
//   state bytes. Counters: "floor_us" and "ratio" (recording / bare write).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "acp/approval/approvals.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/records.hpp"
#include "acp/record/recording.hpp"
#include "acp/turns/control.hpp"
#include "json.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "rt/rt.hpp"
#include "bench_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = reda_vovu_zira::rt;
namespace proc = reda_vovu_zira::proc;
namespace proto = reda_vovu_zira::acp::proto;
namespace client = reda_vovu_zira::acp::client;
namespace record = reda_vovu_zira::acp::record;
namespace turns = reda_vovu_zira::acp::turns;
namespace asio = boost::asio;
using reda_vovu_zira::acp::usage::SessionUsage;
using Json = reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare side: counts the agent's notifications, answers nothing.
class Counter : public proto::Incoming {
 public:
  proto::Answer request(const std::string&, Json) override { return proto::ProtocolError::method_not_found(); }
  // Only the total matters, so the increment uses relaxed order; the benchmark clears it before
  // each iteration and compares it with the requested count afterwards.
  void notify(const std::string&, Json) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::size_t> n{0};
};

// One copy of the agent behind a peer with `handler`.
struct Connection {
  // Optional so that the child is set only after a successful spawn and can be released explicitly
  // in the destructor.
  std::optional<proc::Child> child;
  std::shared_ptr<proto::Peer> peer;

  // Spawns node on the agent script with piped stdin and stdout, wires a peer to those pipes with
  // `handler` taking incoming messages, then sends initialize; a failed spawn or initialize throws
  // std::runtime_error.
  Connection(rt::Runtime& runtime, const fs::path& agent, std::shared_ptr<proto::Incoming> handler) {
    proc::Command cmd("node", {agent.string()});
    cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    // With this setting, releasing the Child also ends the agent process.
    cmd.kill_on_drop = proc::KillOnDrop::child;
    auto c = proc::spawn(runtime.executor(), cmd);
    if (!c.ok()) throw std::runtime_error(c.error());
    child.emplace(std::move(c).value());
    peer = proto::Peer::with_write_timeout(proto::pipe_reader(std::move(*child->take_stdout())),
                                           std::move(*child->take_stdin()), std::move(handler),
                                           std::chrono::seconds(30));
    auto init = runtime.block_on(peer->request("initialize", proto::initialize_params("bench", "1")));
    if (!init.ok()) throw std::runtime_error(init.error());
  }
  // The peer goes first, so it stops using the pipes before the child and its process are dropped.
  ~Connection() {
    peer.reset();
    child.reset();
  }
};

// Asks the agent to emit `n` notifications and returns whether the request itself succeeded; the
// caller then checks how many notifications each side actually handled.
asio::awaitable<bool> notify(std::shared_ptr<proto::Peer> peer, int n) {
  Json params = Json::object();
  params["count"] = n;
  auto r = co_await peer->request("_test/notify", std::move(params));
  co_return r.ok();
}

// Each side talks to its own agent process, and each iteration times the bare peer first and then
// ours, for the same `n` notifications.
void BM_SessionUpdates_vs_BarePeer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path agent = bench_support::source_dir() / "testing" / "acp-agents" / "sdk-agent.mjs";
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  rt::Runtime runtime(o);
  auto counter = std::make_shared<Counter>();
  // Permission is deny; session "bench" is opened and a turn is attached, so session/update
  // notifications reach `sink`, which counts them in `delivered`.
  auto handler = std::make_shared<client::ClientHandler>(fs::temp_directory_path(), std::nullopt,
                                                         reda_vovu_zira::acp::approval::Approvals::create(),
                                                         client::Permission::deny);
  std::atomic<std::size_t> delivered{0};
  auto sink = std::make_shared<const std::function<void(client::AcpEvent)>>(
      [&delivered](client::AcpEvent) { delivered.fetch_add(1, std::memory_order_relaxed); });
  handler->sessions().open("bench", {}, {}, std::nullopt);
  // The binding stays in scope for the whole run.
  auto binding = handler->sessions().attach_turn("bench", sink, std::make_shared<turns::Control>());
  double t_ours = 0;
  double t_bare = 0;
  try {
    Connection bare(runtime, agent, counter);
    Connection ours(runtime, agent, handler);
    // Warm-up of both sides.
    runtime.block_on(notify(bare.peer, 200));
    runtime.block_on(notify(ours.peer, 200));
    for (auto _ : state) {
      // Both tallies start from zero, so the check below compares against this iteration's `n`
      // only.
      counter->n = 0;
      delivered = 0;
      auto t0 = Clock::now();
      bool ok = runtime.block_on(notify(bare.peer, n));
      auto t1 = Clock::now();
      // Either request failing is enough to fail the iteration.
      ok = runtime.block_on(notify(ours.peer, n)) && ok;
      auto t2 = Clock::now();
      // A short count on either side skips the run instead of reporting a rate built on lost
      // notifications.
      if (!ok || counter->n.load() != static_cast<std::size_t>(n) || delivered.load() != static_cast<std::size_t>(n)) {
        state.SkipWithError("notifications lost");
        return;
      }
      t_bare += seconds(t1 - t0);
      t_ours += seconds(t2 - t1);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Rates are total notifications over total time; for example n=2000, 50 iterations and t_ours=2
  // s give 50,000 per second. rate_ratio equals ours_per_s / bare_per_s.
  const double iters = static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = n * iters / t_ours;
  state.counters["bare_per_s"] = n * iters / t_bare;
  state.counters["rate_ratio"] = t_bare / t_ours;
}

void BM_ToolCallUpdates_vs_BareWrite(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used when set and non-empty, otherwise /tmp; the per-process directory is cleared
  // first so leftovers do not affect the journal.
  const fs::path dir = fs::path(base && *base ? base : "/tmp") / ("bench-acp-table-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    std::shared_ptr<record::Records> records;
    auto opened = record::journal::Journal::open(dir / "acp-turns");
    if (!opened.ok()) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    records = std::make_shared<record::Records>(std::move(opened->first), std::move(opened->second));
    record::admission::Request r;
    r.agent = "agent";
    r.conversation = "conversation";
    r.turn = "turn-1";
    r.prompt = "Tidy the imports of every file.";
    auto admitted = records->admit(r);
    if (!admitted.ok()) {
      state.SkipWithError(admitted.error().c_str());
      return;
    }
    auto recording = std::move(std::get<record::Recording>(*admitted));
    reda_vovu_zira::acp::session::Sessions table(dir);
    table.open("s", {}, {}, *SessionUsage::create("s", "adapter 1.0"));
    auto binding = table.attach_turn("s", nullptr, std::make_shared<turns::Control>());
    // Links the session's turn to the recording's result, so table.record writes each update into
    // the durable record.
    if (!table.retain_turn("s", records, recording.result_id()).ok()) {
      state.SkipWithError("retain_turn failed");
      return;
    }
    double op_total = 0;
    double floor_total = 0;
    std::size_t i = 0;
    for (auto _ : state) {
      // Ids cycle through eight calls and status alternates, so most updates revisit an existing
      // call; i=9 gives call-1, completed, "Edit file 9".
      Json update{{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", "call-" + std::to_string(i % 8)},
                  {"status", i % 2 == 0 ? "in_progress" : "completed"},
                  {"title", "Edit file " + std::to_string(i)}};
      ++i;
      auto t0 = Clock::now();
      table.record("s", update);
      auto t1 = Clock::now();
      // Reading the state bytes falls outside both timed windows.
      const std::string bytes = records->state().text();
      auto t2 = Clock::now();
      bench_support::bare_replace(dir, bytes);
      auto t3 = Clock::now();
      // Under UseManualTime, only the table.record call is reported as the iteration's time; the
      // bare write feeds only the counters.
      state.SetIterationTime(seconds(t1 - t0));
      op_total += seconds(t1 - t0);
      floor_total += seconds(t3 - t2);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["floor_us"] = 1e6 * floor_total / n;
    // Total recording time over total bare-write time; 60 µs against 50 µs gives 1.2.
    state.counters["ratio"] = op_total / floor_total;
  }
  std::error_code ec;
  // The error_code overload keeps a cleanup failure from throwing.
  fs::remove_all(dir, ec);
}

}  // namespace

// 2000 notifications per iteration, with real time reported because the work runs on the runtime's
// worker threads.
BENCHMARK(BM_SessionUpdates_vs_BarePeer)->Arg(2000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
// A fixed 300 iterations, timed manually.
BENCHMARK(BM_ToolCallUpdates_vs_BareWrite)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

BENCHMARK_MAIN();
