// Prompt turns through Agent::prompt_recorded (admission, the durable
// record, the session's turn lock, the recording sink, the answer wait)
// side by side, in one run and on one generation of the raw scripted agent
// answering from pre-built lines, with the bare request: the same
// "session/prompt" sent through the agent's peer.
//
// - Stream: 10,000 chunks of 100 bytes in one turn. Counters: the chunk
//   rates of ours and the bare request, and "rate_ratio" (ours / bare;
//   target at least 0.9).
// - Empty: a turn answered at once. The record writes its state three times
//   per turn (admission, the session it runs on, the result; the
//   acknowledgement after each turn is not measured); the floor is
//   three bare write+fsync+rename cycles of the same state bytes. Counters:
//   medians of ours, the bare request and the floor, and "added_p50_ms"
//   (ours - bare - floor; target at most 1).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acp/agent/agent.hpp"
#include "acp/agent/turn.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/records.hpp"
#include "acp/types.hpp"
#include "bench_files.hpp"
#include "json.hpp"
#include "proc/path.hpp"
#include "rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = reda_vovu_zira::rt;
namespace acp = reda_vovu_zira::acp;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using reda_vovu_zira::json::Json;

constexpr std::size_t kChunks = 10000;

using bench_support::percentile;

// One session/update line carrying `text`.
std::string chunk_line(const std::string& text) {
  Json update = Json::object();
  update["sessionUpdate"] = "agent_message_chunk";
  update["content"] = Json{{"type", "text"}, {"text", text}};
  Json params = Json::object();
  params["sessionId"] = "s1";
  params["update"] = std::move(update);
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["method"] = "session/update";
  line["params"] = std::move(params);
  return reda_vovu_zira::json::compact(line) + "\n";
}

// The raw agent: initialize, session/new, then every request answered with
// end_turn after `chunks` chunk lines.
std::string script(std::size_t chunks) {
  Json init = Json::object();
  init["protocolVersion"] = 1;
  init["agentCapabilities"] = Json::object();
  Json steps = Json::array();
  steps.push_back(Json{{"answer", 1}, {"result", init}});
  steps.push_back(Json{{"answer", 1}, {"result", Json{{"sessionId", "s1"}}}});
  Json turns = Json{{"answer", 100000000}, {"result", Json{{"stopReason", "end_turn"}}}};
  if (chunks > 0) {
    turns["before"] = chunk_line(std::string(100, 'x'));
    turns["times"] = chunks;
  }
  steps.push_back(std::move(turns));
  return reda_vovu_zira::json::compact(steps);
}

struct Bed {
  fs::path root;
  std::shared_ptr<acp::agent::Agent> agent;
};

Bed start(rt::Runtime& runtime, std::size_t chunks, const std::string& tag) {
  (void)reda_vovu_zira::proc::augmented_path();
  Bed bed;
  bed.root = fs::temp_directory_path() / ("dv-bench-turns-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(bed.root);
  acp::types::AcpAgentConfig config;
  config.id = "bench";
  config.name = "Bench";
  config.command = "node";
  config.args = {(bench_support::source_dir() / "testing" / "acp-agents" / "raw-agent.mjs").string()};
  config.env = {{"RAW_AGENT_SCRIPT", script(chunks)}};
  acp::ProcSpec spec;
  spec.ephemeral = false;
  spec.turns_dir = bed.root / "acp-turns";
  spec.command = config.command;
  spec.args = config.args;
  spec.env = config.env;
  spec.cwd = bed.root;
  spec.parallelism = 1;
  auto started = runtime.block_on(acp::agent::Agent::start(config, spec, "deza-vezi"));
  if (!started.ok()) throw std::runtime_error(started.error());
  bed.agent = *started;
  acp::types::OpenOptions options;
  options.cwd = bed.root;
  auto opened = runtime.block_on(bed.agent->session_for("conv", options));
  if (!opened.ok()) throw std::runtime_error(opened.error());
  return bed;
}

void finish(rt::Runtime& runtime, Bed& bed) {
  if (bed.agent) (void)runtime.block_on(acp::agent::Agent::stop(bed.agent, "bench"));
  fs::remove_all(bed.root);
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One turn of ours and one bare request: their times in seconds.
asio::awaitable<std::pair<double, double>> round(std::shared_ptr<acp::agent::Agent> a, std::string turn,
                                                 acp::client::EventSink sink) {
  const auto prompt = acp::prompt::Prompt::from("hi");
  const auto t0 = Clock::now();
  auto ours = co_await a->prompt_recorded(acp::agent::PromptSession::named("conv"), turn, prompt, sink, wall_ms());
  const auto t1 = Clock::now();
  if (!ours.result.ok()) throw std::runtime_error(ours.result.error());
  // Acknowledged at once, as the command line's chat does (not measured).
  if (!ours.snapshot) throw std::runtime_error("no snapshot");
  const std::string result_id = ours.snapshot->value("result_id", "");
  auto acked = a->records->ack(a->id, "conv", turn, result_id, a->generation);
  if (!acked.ok()) throw std::runtime_error(acked.error());
  Json params = Json::object();
  params["sessionId"] = "s1";
  params["prompt"] = prompt.to_json();
  const auto t2 = Clock::now();
  auto bare = co_await a->peer->request("session/prompt", std::move(params));
  const auto t3 = Clock::now();
  if (!bare.ok()) throw std::runtime_error(bare.error());
  co_return std::make_pair(std::chrono::duration<double>(t1 - t0).count(),
                           std::chrono::duration<double>(t3 - t2).count());
}

rt::RuntimeOptions options() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

void BM_StreamedTurn(benchmark::State& state) {
  rt::Runtime runtime(options());
  Bed bed;
  std::vector<double> ours, bare;
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  auto sink = std::make_shared<const std::function<void(acp::client::AcpEvent)>>(
      [seen](acp::client::AcpEvent) { seen->fetch_add(1, std::memory_order_relaxed); });
  try {
    bed = start(runtime, kChunks, "stream");
    std::size_t n = 0;
    for (auto _ : state) {
      seen->store(0);
      auto times = runtime.block_on(round(bed.agent, "t" + std::to_string(n++), sink));
      if (seen->load() != kChunks) throw std::runtime_error("the sink missed chunks");
      ours.push_back(times.first);
      bare.push_back(times.second);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    finish(runtime, bed);
    return;
  }
  finish(runtime, bed);
  const double ours_rate = static_cast<double>(kChunks) / percentile(ours, 0.5);
  const double bare_rate = static_cast<double>(kChunks) / percentile(bare, 0.5);
  state.counters["ours_chunks_per_s"] = ours_rate;
  state.counters["bare_chunks_per_s"] = bare_rate;
  state.counters["rate_ratio"] = ours_rate / bare_rate;
}
BENCHMARK(BM_StreamedTurn)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_EmptyTurn(benchmark::State& state) {
  rt::Runtime runtime(options());
  Bed bed;
  std::vector<double> ours, bare, floor;
  try {
    bed = start(runtime, 0, "empty");
    const auto floor_dir = bed.root / "floor";
    fs::create_directories(floor_dir);
    std::size_t n = 0;
    for (auto _ : state) {
      auto times = runtime.block_on(round(bed.agent, "t" + std::to_string(n++), nullptr));
      ours.push_back(times.first);
      bare.push_back(times.second);
      // The same state bytes, written as often as the turn wrote them.
      std::ifstream in(bed.root / "acp-turns" / "state.json", std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const auto f0 = Clock::now();
      for (int i = 0; i < 3; ++i) bench_support::bare_replace(floor_dir, bytes.str());
      floor.push_back(std::chrono::duration<double>(Clock::now() - f0).count());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    finish(runtime, bed);
    return;
  }
  finish(runtime, bed);
  state.counters["ours_p50_ms"] = percentile(ours, 0.5) * 1e3;
  state.counters["bare_p50_ms"] = percentile(bare, 0.5) * 1e3;
  state.counters["floor_p50_ms"] = percentile(floor, 0.5) * 1e3;
  state.counters["added_p50_ms"] = (percentile(ours, 0.5) - percentile(bare, 0.5) - percentile(floor, 0.5)) * 1e3;
}
BENCHMARK(BM_EmptyTurn)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
