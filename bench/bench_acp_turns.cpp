// Prompt turns through Agent::prompt_recorded (admission, the durable
// record, the session's turn lock, the recording sink, the answer wait)
// side by side, in one run and on one generation of the raw scripted agent
// answering from pre-built lines, with the bare request: the same
// "session/prompt" sent through the agent's peer. Each round runs both (the
// one that goes first alternates) and then the record's floor: three bare
// write+fsync+rename cycles, one per write the turn makes, of the same state
// bytes (the admission and the session it runs on: the state as the
// acknowledgement left it; the result: the state holding the result's text).
// The acknowledgement after each turn is not measured.
//
// - Stream: 10,000 chunks of 100 bytes in one turn. Counters: the chunk
//   rates of ours and the bare request, "rate_ratio" (ours / bare, whole
//   turns; target at least 0.9), "rate_ratio_beyond_floor" (the same with
//   each round's floor taken off ours), and where ours spends its time:
//   "before_first_ms" (admission and dispatch, until the sink sees the first
//   chunk), "stream_ms" (first to last chunk) and "after_last_ms" (the last
//   chunk to the recorded result); "stream_ratio" is the bare request's whole
//   time over ours from first to last chunk.
// - Empty: a turn answered at once. Counters: medians of ours, the bare
//   request and the floor, and "added_p50_ms": ours - bare - floor, taken in
//   blocks of interleaved rounds (the median of the block values; target at
//   most 1), with the lowest and highest block beside it.
// - Delivery: the node's own part of a streamed chunk, without the agent:
//   10,000 parsed chunk updates handed to the client handler, 54 at a time
//   (what one 8 KiB read holds), one call each or as one run, with a running turn
//   bound to the session (its recording sink adding the text to a memory-only
//   record) or with none (what the bare request sees). Counter: "ns_per_chunk".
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
#include "acp/approval/approvals.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/message.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/recording.hpp"
#include "acp/turns/control.hpp"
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

struct Times {
  Clock::time_point ours_start;
  double ours = 0;
  double bare = 0;
  // The record's state bytes as the turn's last write left them (with the
  // result) and after the acknowledgement (without it).
  std::string finished_state;
  std::string acked_state;
};

std::string state_bytes(const std::shared_ptr<acp::agent::Agent>& a) {
  std::ifstream in(a->spec.turns_dir / "state.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One turn of ours, acknowledged at once as the command line's chat does (the
// acknowledgement is not measured).
asio::awaitable<void> ours_turn(std::shared_ptr<acp::agent::Agent> a, std::string turn, acp::client::EventSink sink,
                                Times& times) {
  times.ours_start = Clock::now();
  auto done = co_await a->prompt_recorded(acp::agent::PromptSession::named("conv"), turn,
                                          acp::prompt::Prompt::from("hi"), std::move(sink), wall_ms());
  times.ours = std::chrono::duration<double>(Clock::now() - times.ours_start).count();
  if (!done.result.ok()) throw std::runtime_error(done.result.error());
  if (!done.snapshot) throw std::runtime_error("no snapshot");
  times.finished_state = state_bytes(a);
  const std::string result_id = done.snapshot->value("result_id", "");
  auto acked = a->records->ack(a->id, "conv", turn, result_id, a->generation);
  if (!acked.ok()) throw std::runtime_error(acked.error());
  times.acked_state = state_bytes(a);
}

// The same "session/prompt" sent bare through the agent's peer.
asio::awaitable<void> bare_turn(std::shared_ptr<acp::agent::Agent> a, Times& times) {
  Json params = Json::object();
  params["sessionId"] = "s1";
  params["prompt"] = acp::prompt::Prompt::from("hi").to_json();
  const auto t0 = Clock::now();
  auto done = co_await a->peer->request("session/prompt", std::move(params));
  times.bare = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done.ok()) throw std::runtime_error(done.error());
}

// One turn of ours and one bare request, in the order `ours_first` says.
asio::awaitable<Times> round(std::shared_ptr<acp::agent::Agent> a, std::string turn, acp::client::EventSink sink,
                             bool ours_first) {
  Times times;
  if (ours_first) {
    co_await ours_turn(a, turn, sink, times);
    co_await bare_turn(a, times);
  } else {
    co_await bare_turn(a, times);
    co_await ours_turn(a, turn, sink, times);
  }
  co_return times;
}

// The bare durable writes of the same state bytes the turn wrote: the
// admission and the session (about the acknowledged state's size) and the
// result (the state with it). Seconds.
double floor_of(const Times& times, const fs::path& floor_dir) {
  const auto f0 = Clock::now();
  bench_support::bare_replace(floor_dir, times.acked_state);
  bench_support::bare_replace(floor_dir, times.acked_state);
  bench_support::bare_replace(floor_dir, times.finished_state);
  return std::chrono::duration<double>(Clock::now() - f0).count();
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

rt::RuntimeOptions options() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// The moments the sink saw the first and the last chunk of a turn (one
// clock read each, so the sink costs ours next to nothing).
struct Seen {
  std::atomic<std::size_t> count{0};
  Clock::time_point first;
  Clock::time_point last;
};

void BM_StreamedTurn(benchmark::State& state) {
  rt::Runtime runtime(options());
  Bed bed;
  std::vector<double> ours, bare, beyond, before, streaming, after;
  auto seen = std::make_shared<Seen>();
  auto sink = std::make_shared<const std::function<void(acp::client::AcpEvent)>>([seen](acp::client::AcpEvent) {
    const auto k = seen->count.fetch_add(1, std::memory_order_relaxed);
    if (k == 0) seen->first = Clock::now();
    if (k + 1 == kChunks) seen->last = Clock::now();
  });
  try {
    bed = start(runtime, kChunks, "stream");
    const auto floor_dir = bed.root / "floor";
    fs::create_directories(floor_dir);
    std::size_t n = 0;
    for (auto _ : state) {
      seen->count.store(0);
      auto times = runtime.block_on(round(bed.agent, "t" + std::to_string(n), sink, n % 2 == 0));
      ++n;
      if (seen->count.load() != kChunks) throw std::runtime_error("the sink missed chunks");
      ours.push_back(times.ours);
      bare.push_back(times.bare);
      beyond.push_back(times.ours - floor_of(times, floor_dir));
      before.push_back(seconds_between(times.ours_start, seen->first));
      streaming.push_back(seconds_between(seen->first, seen->last));
      after.push_back(times.ours - seconds_between(times.ours_start, seen->last));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    finish(runtime, bed);
    return;
  }
  finish(runtime, bed);
  const double chunks = static_cast<double>(kChunks);
  const double ours_rate = chunks / percentile(ours, 0.5);
  const double bare_rate = chunks / percentile(bare, 0.5);
  state.counters["ours_chunks_per_s"] = ours_rate;
  state.counters["bare_chunks_per_s"] = bare_rate;
  state.counters["rate_ratio"] = ours_rate / bare_rate;
  state.counters["rate_ratio_beyond_floor"] = (chunks / percentile(beyond, 0.5)) / bare_rate;
  state.counters["before_first_ms"] = percentile(before, 0.5) * 1e3;
  state.counters["stream_ms"] = percentile(streaming, 0.5) * 1e3;
  // The streaming phase against the whole bare request (its own start and
  // end included, so this errs against ours).
  state.counters["stream_ratio"] = percentile(bare, 0.5) / percentile(streaming, 0.5);
  state.counters["after_last_ms"] = percentile(after, 0.5) * 1e3;
  state.counters["bare_ms"] = percentile(bare, 0.5) * 1e3;
}
BENCHMARK(BM_StreamedTurn)->Unit(benchmark::kMillisecond)->Iterations(40);

constexpr std::size_t kEmptyBlock = 50;

void BM_EmptyTurn(benchmark::State& state) {
  rt::Runtime runtime(options());
  Bed bed;
  std::vector<double> ours, bare, floor, blocks;
  try {
    bed = start(runtime, 0, "empty");
    const auto floor_dir = bed.root / "floor";
    fs::create_directories(floor_dir);
    std::size_t n = 0;
    for (auto _ : state) {
      auto times = runtime.block_on(round(bed.agent, "t" + std::to_string(n), nullptr, n % 2 == 0));
      ++n;
      ours.push_back(times.ours);
      bare.push_back(times.bare);
      // The same state bytes, written as often as the turn wrote them.
      floor.push_back(floor_of(times, floor_dir));
      if (n % kEmptyBlock == 0) {
        auto last = [](const std::vector<double>& v) {
          return std::vector<double>(v.end() - static_cast<std::ptrdiff_t>(kEmptyBlock), v.end());
        };
        blocks.push_back(percentile(last(ours), 0.5) - percentile(last(bare), 0.5) - percentile(last(floor), 0.5));
      }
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
  if (!blocks.empty()) {
    state.counters["added_p50_ms"] = percentile(blocks, 0.5) * 1e3;
    state.counters["added_block_min_ms"] = *std::min_element(blocks.begin(), blocks.end()) * 1e3;
    state.counters["added_block_max_ms"] = *std::max_element(blocks.begin(), blocks.end()) * 1e3;
  }
}
BENCHMARK(BM_EmptyTurn)->Unit(benchmark::kMillisecond)->Iterations(600);

constexpr std::size_t kRunLength = 54;

// Args: {runs (0: one call a chunk, 1: runs of kRunLength), turn (0: none bound, 1: a running turn)}.
void BM_ChunkDelivery(benchmark::State& state) {
  const bool runs = state.range(0) != 0;
  const bool turn = state.range(1) != 0;
  const auto dir = fs::temp_directory_path() / ("dv-bench-delivery-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto handler = std::make_shared<acp::client::ClientHandler>(dir, std::nullopt, acp::approval::Approvals::create(),
                                                              acp::client::Permission::deny);
  handler->sessions().open("s1", {dir}, {}, std::nullopt);
  auto records = acp::record::Records::in_memory();
  std::optional<acp::record::Recording> recording;
  std::optional<acp::session::Binding> binding;
  auto seen = std::make_shared<std::size_t>(0);
  if (turn) {
    acp::record::admission::Request request;
    request.agent = "bench";
    request.conversation = "conv";
    request.turn = "t1";
    request.prompt = "hi";
    auto admitted = records->admit(request);
    if (!admitted.ok()) {
      state.SkipWithError(admitted.error().c_str());
      return;
    }
    recording.emplace(std::get<acp::record::Recording>(std::move(*admitted)));
    auto user = std::make_shared<const std::function<void(acp::client::AcpEvent)>>(
        [seen](acp::client::AcpEvent) { ++*seen; });
    auto sink = acp::record::recording_sink(records, recording->result_id(), user);
    binding.emplace(handler->sessions().attach_turn("s1", sink, std::make_shared<acp::turns::Control>()));
  }
  auto line = chunk_line(std::string(100, 'x'));
  line.pop_back();
  Json proto = *reda_vovu_zira::json::parse(line);
  std::vector<acp::proto::Message> messages;
  double total_ns = 0;
  for (auto _ : state) {
    // Built a read's worth at a time, as the reader parses them, so that
    // delivery finds them in the cache; only the delivery is timed.
    for (std::size_t done = 0; done < kChunks; done += kRunLength) {
      messages.clear();
      for (std::size_t i = 0; i < std::min(kRunLength, kChunks - done); ++i) {
        Json frame = proto;
        messages.push_back(acp::proto::classify(frame));
      }
      const auto t0 = Clock::now();
      if (runs) {
        handler->notify_run(std::span<acp::proto::Message>(messages));
      } else {
        for (auto& m : messages) handler->notify(m.method, std::move(m.params));
      }
      total_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
  }
  state.counters["ns_per_chunk"] = total_ns / static_cast<double>(state.iterations() * kChunks);
  if (turn && *seen != static_cast<std::size_t>(state.iterations()) * kChunks) state.SkipWithError("the sink missed chunks");
  binding.reset();
  if (recording) (void)recording->finish(acp::record::Completed{"s1", "end_turn", std::nullopt});
  fs::remove_all(dir);
}
BENCHMARK(BM_ChunkDelivery)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
