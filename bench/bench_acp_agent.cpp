// An agent generation's launch and stop side by side with the bare steps on
// the same SDK test agent: Agent::start to a ready generation beside a bare
// spawn plus "initialize" through the peer, and a cooperative stop (the agent
// ends when its input closes) beside a bare close-and-wait. Each iteration
// runs ours, then the bare one. "*_added_ms" is ours minus bare (targets:
// launch within 10 ms, stop under 50 ms, so no stop waits out its 3 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "acp/agent/agent.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/proto/peer.hpp"
#include "acp/types.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"
#include "rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = reda_vovu_zira::rt;
namespace proc = reda_vovu_zira::proc;
namespace proto = reda_vovu_zira::acp::proto;
namespace acp = reda_vovu_zira::acp;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

fs::path agent_script() {
  if (const char* d = std::getenv("DEZA_VEZI_SOURCE_DIR"); d && *d) return fs::path(d) / "testing/acp-agents/sdk-agent.mjs";
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path())
    if (fs::exists(p / "testing" / "acp-agents" / "sdk-agent.mjs")) return p / "testing/acp-agents/sdk-agent.mjs";
  throw std::runtime_error("cannot find the source tree; set DEZA_VEZI_SOURCE_DIR");
}

struct Setup {
  acp::types::AcpAgentConfig config;
  acp::ProcSpec spec;
};

Setup setup() {
  Setup s;
  s.config.id = "bench";
  s.config.name = "Bench";
  s.config.command = "node";
  s.config.args = {agent_script().string()};
  s.spec.ephemeral = true;
  s.spec.command = s.config.command;
  s.spec.args = s.config.args;
  s.spec.cwd = fs::temp_directory_path();
  s.spec.parallelism = 1;
  return s;
}

// The bare side: the same program with three pipes in its own group, a peer,
// "initialize"; then its input closed and its exit awaited.
asio::awaitable<std::pair<double, double>> bare_round(asio::any_io_executor ex, const Setup& s) {
  const auto t0 = Clock::now();
  proc::Command cmd(s.config.command, s.config.args);
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::augmented);
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.group = proc::Group::new_group;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  auto child = proc::spawn(ex, cmd);
  if (!child.ok()) throw std::runtime_error(child.error());
  auto peer = proto::Peer::with_write_timeout(proto::pipe_reader(std::move(*child->take_stdout())),
                                              std::move(*child->take_stdin()), std::make_shared<proto::Unhandled>(),
                                              std::chrono::seconds(30));
  auto params = proto::initialize_params("deza-vezi", "0.30.1");
  auto init = co_await peer->request("initialize", std::move(params));
  if (!init.ok()) throw std::runtime_error(init.error());
  const auto t1 = Clock::now();
  peer->close();
  auto status = co_await child->wait_for(std::chrono::seconds(5));
  if (!status.ok() || !status->has_value()) throw std::runtime_error("bare agent did not exit");
  const auto t2 = Clock::now();
  co_return std::pair{std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
}

asio::awaitable<std::pair<double, double>> our_round(const Setup& s) {
  const auto t0 = Clock::now();
  auto started = co_await acp::agent::Agent::start(s.config, s.spec, "deza-vezi");
  if (!started.ok()) throw std::runtime_error(started.error());
  const auto t1 = Clock::now();
  auto stopped = co_await acp::agent::Agent::stop(*started, "bench");
  if (!stopped.ok()) throw std::runtime_error(stopped.error());
  const auto t2 = Clock::now();
  co_return std::pair{std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
}

void BM_AgentLaunchAndStop(benchmark::State& state) {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  rt::Runtime runtime(o);
  const auto s = setup();
  // The login shell's PATH is asked once per process: not part of a launch.
  (void)proc::augmented_path();
  double ours_start = 0, ours_stop = 0, bare_start = 0, bare_stop = 0;
  try {
    for (auto _ : state) {
      auto ours = runtime.block_on(our_round(s));
      auto bare = runtime.block_on(bare_round(runtime.executor(), s));
      ours_start += ours.first;
      ours_stop += ours.second;
      bare_start += bare.first;
      bare_stop += bare.second;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = ours_start / n * 1e3;
  state.counters["bare_start_ms"] = bare_start / n * 1e3;
  state.counters["start_added_ms"] = (ours_start - bare_start) / n * 1e3;
  state.counters["stop_ms"] = ours_stop / n * 1e3;
  state.counters["bare_stop_ms"] = bare_stop / n * 1e3;
  state.counters["stop_added_ms"] = (ours_stop - bare_stop) / n * 1e3;
}
BENCHMARK(BM_AgentLaunchAndStop)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
