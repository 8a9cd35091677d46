// The ACP protocol peer side by side with the protocol SDK's own client
// (bench/acp_sdk_driver.mjs), both driving the same SDK-based echo agent
// (testing/acp-agents/sdk-agent.mjs) over its standard streams: sequential
// round trips, pipelined requests, streamed notifications, a 3 MB echo, and
// the parse of a 4 MiB frame. Each iteration runs our side, then the SDK's,
// so a busy machine slows both alike. "ratio" is ours / SDK (below 1: faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acp/proto/frame_json.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/proto/peer.hpp"
#include "json.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "rt/rt.hpp"
#include "bench_files.hpp"

// The spawn of the SDK driver passes this process's own environment to node.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rt = reda_vovu_zira::rt;
namespace proc = reda_vovu_zira::proc;
namespace proto = reda_vovu_zira::acp::proto;
namespace asio = boost::asio;
using Json = reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

using bench_support::source_dir;

// Counts the agent's notifications; answers nothing else.
class Counter : public proto::Incoming {
 public:
  // The agent is never expected to ask anything of the benchmark, so every request it sends gets
  // method-not-found.
  proto::Answer request(const std::string&, Json) override { return proto::ProtocolError::method_not_found(); }
  // Only the total matters, so a relaxed increment is enough; the atomic lets the count be read on
  // a thread other than the one that bumps it.
  void notify(const std::string&, Json) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::size_t> n{0};
};

// The SDK's client, in a node process of its own, answering one command per line.
class SdkDriver {
 public:
  // Each pipe end is opened close-on-exec, but the dup2 copies are not, so node inherits only fds
  // 0 and 1 plus this process's stderr; the parent then closes the child's ends so it can see EOF.
  explicit SdkDriver(const fs::path& script) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = "node";
    std::string path = script.string();
    char* argv[] = {prog.data(), path.data(), nullptr};
    // posix_spawnp looks `node` up on PATH and returns an error code instead of setting errno.
    if (::posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The driver is told to exit before its pipes close, then reaped so no zombie is left behind.
  ~SdkDriver() {
    command("exit");
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sends one command and returns the nanoseconds the driver reports.
  double run(const std::string& cmd) {
    // Each command is one line, and the driver answers it with one line holding a number.
    command(cmd);
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    // An empty line means the pipe hit EOF before any byte, so the driver has gone.
    if (line.empty()) throw std::runtime_error("the SDK driver stopped");
    // The reply is in nanoseconds: for "2000000", side_by_side adds 2000000 / 1e9 = 0.002 s.
    return std::stod(line);
  }

 private:
  void command(const std::string& cmd) {
    std::string l = cmd + "\n";
    // A short write counts as failure; with SIGPIPE ignored in main, writing to an exited driver
    // fails here instead of killing the benchmark.
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Our peer over its own copy of the agent.
struct Ours {
  // This runtime carries the peer's I/O and every block_on of our side; it is declared first, so
  // it is destroyed last.
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  // Kept optional so the child is only built once spawn has succeeded, and can be dropped on
  // purpose in the destructor.
  std::optional<proc::Child> child;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<proto::Peer> peer;

  explicit Ours(const fs::path& agent) {
    proc::Command cmd("node", {agent.string()});
    cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    // Dropping the Child kills the agent, so a failed or finished run leaves no node behind.
    cmd.kill_on_drop = proc::KillOnDrop::child;
    auto c = proc::spawn(runtime.executor(), cmd);
    if (!c.ok()) throw std::runtime_error(c.error());
    child.emplace(std::move(c).value());
    // The peer reads the agent's stdout and writes its stdin, and the agent's notifications go to
    // the counter. Any write that blocks for 30 s fails.
    peer = proto::Peer::with_write_timeout(proto::pipe_reader(std::move(*child->take_stdout())),
                                           std::move(*child->take_stdin()), counter, std::chrono::seconds(30));
    // The handshake has to finish before any timed request; if it fails, World's construction
    // throws.
    auto init = runtime.block_on(peer->request("initialize", proto::initialize_params("bench", "1")));
    if (!init.ok()) throw std::runtime_error(init.error());
  }
  ~Ours() {
    // The peer is released before the child is killed, and both go while the runtime is still
    // alive.
    peer.reset();
    child.reset();
  }
};

// Declared ahead because World's constructor warms our side up with it.
asio::awaitable<bool> round_trips(std::shared_ptr<proto::Peer> peer, int n);

// Members start in order: our agent first, then the SDK driver with its own agent.
struct World {
  fs::path root = source_dir();
  Ours ours{root / "testing" / "acp-agents" / "sdk-agent.mjs"};
  SdkDriver sdk{root / "bench" / "acp_sdk_driver.mjs"};
  World() {
    // Both sides started and warmed up before anything is timed.
    sdk.run("rt 100");
    ours.runtime.block_on(round_trips(ours.peer, 100));
  }
};

// Built on first use by any benchmark, and reset in main so both agents and the driver stop before
// static destruction.
std::unique_ptr<World>& world() {
  static std::unique_ptr<World> w;
  if (!w) w = std::make_unique<World>();
  return w;
}

// Parsed once and shared by every echo request.
const Json& echo_params() {
  static const Json p = Json::parse(R"({"text":"hello","n":1})");
  return p;
}

// Runs ours() (returns success) and then the SDK command each iteration;
// reports mean milliseconds per iteration of both, operations per second and
// the ratio.
template <typename Ours>
void side_by_side(benchmark::State& state, double ops, const std::string& sdk_cmd, Ours&& ours) {
  double t_ours = 0;
  double t_sdk = 0;
  try {
    for (auto _ : state) {
      auto t0 = Clock::now();
      // A false result ends the benchmark with an error and reports no counters.
      if (!ours()) {
        state.SkipWithError("our side failed");
        return;
      }
      t_ours += std::chrono::duration<double>(Clock::now() - t0).count();
      // The SDK side's time is its own measurement inside the driver, so the pipe exchange with
      // this process is not counted.
      t_sdk += world()->sdk.run(sdk_cmd) / 1e9;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // For 10 iterations, t_ours = 0.5 s and ops = 200, this gives ours_ms = 50 and ours_per_s = 200
  // * 10 / 0.5 = 4000.
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = t_ours / n * 1e3;
  state.counters["sdk_ms"] = t_sdk / n * 1e3;
  state.counters["ours_per_s"] = ops * n / t_ours;
  state.counters["sdk_per_s"] = ops * n / t_sdk;
  // Below 1 means our side was faster.
  state.counters["ratio"] = t_ours / t_sdk;
}

// Strictly sequential: each request waits for its answer before the next one is sent.
asio::awaitable<bool> round_trips(std::shared_ptr<proto::Peer> peer, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await peer->request("_test/echo", echo_params());
    if (!r.ok()) co_return false;
  }
  co_return true;
}

// With n = 1000 and window = 32, it sends 31 full batches of 32 and a last batch of 8. Each batch
// is sent without waiting, then its answers are awaited in the order they were sent.
asio::awaitable<bool> pipelined(std::shared_ptr<proto::Peer> peer, int n, int window) {
  for (int done = 0; done < n; done += window) {
    std::vector<proto::Response> batch;
    for (int i = 0; i < window && done + i < n; ++i) {
      auto r = peer->begin_request("_test/echo", echo_params());
      if (!r.ok()) co_return false;
      batch.push_back(std::move(r).value());
    }
    for (auto& r : batch) {
      auto v = co_await r.receive();
      if (!v.ok()) co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> notifications(std::shared_ptr<proto::Peer> peer, std::shared_ptr<Counter> counter, int n) {
  // Success needs every one of the n notifications counted by the time the answer to the request
  // comes back.
  counter->n = 0;
  Json params = Json::object();
  params["count"] = n;
  auto r = co_await peer->request("_test/notify", std::move(params));
  co_return r.ok() && counter->n.load() == static_cast<std::size_t>(n);
}

asio::awaitable<bool> echo_blob(std::shared_ptr<proto::Peer> peer, std::size_t bytes) {
  Json params = Json::object();
  params["blob"] = std::string(bytes, 'b');
  auto r = co_await peer->request("_test/echo", std::move(params));
  // get_ref throws if "blob" is not a string; side_by_side catches that and records it as the
  // benchmark's error.
  co_return r.ok() && (*r)["blob"].get_ref<const std::string&>().size() == bytes;
}

void BM_RoundTrips_vs_SdkClient(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& w = *world();
  side_by_side(state, n, "rt " + std::to_string(n),
               [&] { return w.ours.runtime.block_on(round_trips(w.ours.peer, n)); });
}
// Real time is used because the work runs on runtime threads and in other processes, not on the
// benchmark thread.
BENCHMARK(BM_RoundTrips_vs_SdkClient)->Arg(200)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipelinedRequests_vs_SdkClient(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  auto& w = *world();
  side_by_side(state, n, "pipe " + std::to_string(n) + " " + std::to_string(window),
               [&] { return w.ours.runtime.block_on(pipelined(w.ours.peer, n, window)); });
}
// 1000 requests per iteration, with at most 32 outstanding at once.
BENCHMARK(BM_PipelinedRequests_vs_SdkClient)->Args({1000, 32})->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Notifications_vs_SdkClient(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& w = *world();
  side_by_side(state, n, "notify " + std::to_string(n),
               [&] { return w.ours.runtime.block_on(notifications(w.ours.peer, w.ours.counter, n)); });
}
BENCHMARK(BM_Notifications_vs_SdkClient)->Arg(2000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Echo3MB_vs_SdkClient(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto& w = *world();
  side_by_side(state, 1, "echo " + std::to_string(bytes),
               [&] { return w.ours.runtime.block_on(echo_blob(w.ours.peer, bytes)); });
}
BENCHMARK(BM_Echo3MB_vs_SdkClient)->Arg(3'000'000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reader's parse of one 4 MiB response frame against node's JSON.parse of
// the same text (inside the SDK driver, without I/O).
void BM_Parse4MiBFrame_vs_NodeJsonParse(benchmark::State& state) {
  // The frame comes to exactly 4 MiB: the head, then 'x' characters, then the two closing
  // characters `"}`.
  const std::size_t bytes = 4 * 1024 * 1024;
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string frame = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  side_by_side(state, 1, "parse " + std::to_string(bytes), [&] {
    // Only parsing is timed here, with no I/O; DoNotOptimize keeps the result from being
    // discarded.
    auto v = proto::parse_frame(frame);
    benchmark::DoNotOptimize(v);
    return v.has_value();
  });
}
BENCHMARK(BM_Parse4MiBFrame_vs_NodeJsonParse)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Run after Shutdown, so the agents and the driver stop before the process exits.
  world().reset();
  return 0;
}
