// The conversation record's per-change cost against the size of its state,
// side by side with the floor: a bare write, fsync and rename of the same bytes
// in the same directory, measured in the same run.
//
// Each benchmark line reports, per operation: the operation's time (the
// benchmark's own time), "fsync_ms" (the file and directory flushes inside
// it), "floor_ms" (the bare write+fsync+rename of an equal number of bytes),
// "floor_fsync_ms" and "ratio" (operation / floor). States: "empty" (one
// running turn), "turns" (256 running turns with 128 KiB prompts, ~32 MiB) and
// "contexts" (1024 contexts totalling 16 MiB, plus one running turn).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "acp/record/clock.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/records.hpp"
#include "acp/usage/session_usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace record = reda_vovu_zira::acp::record;
using reda_vovu_zira::acp::usage::SessionUsage;
using reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

// Timestamps of the journal's write steps, for the time spent flushing.
struct Steps {
  Clock::time_point written, synced, renamed, dir_synced;
};
Steps g_steps;
void on_step(std::string_view step) {
  auto now = Clock::now();
  if (step == "tmp_written") g_steps.written = now;
  else if (step == "tmp_synced") g_steps.synced = now;
  else if (step == "renamed") g_steps.renamed = now;
  else if (step == "dir_synced") g_steps.dir_synced = now;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

record::Entry running_turn(int i, std::size_t prompt_bytes) {
  record::Entry e;
  e.agent = "agent";
  e.conversation = "conversation-" + std::to_string(i);
  e.turn = "turn";
  e.result_id = *record::new_id();
  e.payload_hash = std::string(64, 'b');
  e.prompt = std::make_shared<const std::string>(std::string(prompt_bytes, 'p'));
  e.created = record::now_ms();
  e.tools = record::Cow<record::tools::Checkpoint>(record::tools::Checkpoint::started());
  return e;
}

record::State make_state(const std::string& kind) {
  record::State s;
  if (kind == "turns") {
    for (int i = 0; i < 256; ++i) s.entries.emplace_back(running_turn(i, 131000));
  } else {
    s.entries.emplace_back(running_turn(0, 64));
  }
  if (kind == "contexts") {
    for (int i = 0; i < 1024; ++i) {
      Json dossier = Json::object();
      dossier["id"] = "session-" + std::to_string(i);
      dossier["pad"] = std::string(16384 - 60, 'd');
      s.contexts.emplace_back(
          record::context::Context("agent", "c-" + std::to_string(i), std::string(64, 'a'), std::move(dossier), 1));
    }
  }
  return s;
}

// One record directory with the state installed, and the floor's bytes.
struct Fixture {
  fs::path dir;
  std::shared_ptr<record::Records> records;
  std::string result_id;
  std::string bytes;

  explicit Fixture(const std::string& kind) {
    const char* base = std::getenv("TMPDIR");
    dir = fs::path(base && *base ? base : "/tmp") / ("bench-record-" + std::to_string(::getpid()) + "-" + kind);
    fs::remove_all(dir);
    auto opened = record::journal::Journal::open(dir / "acp-turns");
    if (!opened.ok()) throw std::runtime_error(opened.error());
    records = std::make_shared<record::Records>(std::move(opened->first), std::move(opened->second));
    record::State s = make_state(kind);
    result_id = s.entries.back()->result_id;
    if (auto st = records->install(std::move(s)); !st.ok()) throw std::runtime_error(st.error());
    bytes = records->state().text();
  }
  ~Fixture() {
    records.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The floor: create, write, fsync and close a temporary, rename it, fsync the directory.
  std::pair<double, double> floor() const {
    auto t0 = Clock::now();
    const fs::path tmp = dir / "floor.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    auto t1 = Clock::now();
    ::fsync(fd);
    auto t2 = Clock::now();
    ::close(fd);
    ::rename(tmp.c_str(), (dir / "floor.json").c_str());
    auto t3 = Clock::now();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    auto t4 = Clock::now();
    return {seconds(t4 - t0), seconds(t2 - t1) + seconds(t4 - t3)};
  }
};

template <typename Op>
void run(benchmark::State& state, const std::string& kind, Op op) {
  Fixture f(kind);
  record::journal::set_step_hook(on_step);
  double fsync_total = 0, floor_total = 0, floor_fsync_total = 0, op_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    op(f);
    auto t1 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    op_total += seconds(t1 - t0);
    fsync_total += seconds(g_steps.synced - g_steps.written) + seconds(g_steps.dir_synced - g_steps.renamed);
    auto [floor_time, floor_fsync] = f.floor();
    floor_total += floor_time;
    floor_fsync_total += floor_fsync;
  }
  record::journal::set_step_hook(nullptr);
  const auto n = static_cast<double>(state.iterations());
  state.counters["fsync_ms"] = 1000 * fsync_total / n;
  state.counters["floor_ms"] = 1000 * floor_total / n;
  state.counters["floor_fsync_ms"] = 1000 * floor_fsync_total / n;
  state.counters["ratio"] = op_total / floor_total;
  state.counters["state_MiB"] = static_cast<double>(f.bytes.size()) / (1 << 20);
}

void BM_StartSession(benchmark::State& state, const std::string& kind) {
  auto usage = *SessionUsage::create("session-1", "adapter 1.0");
  run(state, kind, [&](Fixture& f) {
    if (auto st = f.records->start_session(f.result_id, usage); !st.ok()) state.SkipWithError(st.error().c_str());
  });
}

void BM_Observe(benchmark::State& state, const std::string& kind) {
  auto usage = *SessionUsage::create("session-1", "adapter 1.0");
  std::uint64_t used = 0;
  run(state, kind, [&](Fixture& f) {
    Json update = {{"sessionUpdate", "usage_update"}, {"used", ++used}, {"size", 200000}};
    if (auto st = usage.observe(update, f.result_id); !st.ok()) state.SkipWithError(st.error().c_str());
    if (auto st = f.records->observe(f.result_id, usage); !st.ok()) state.SkipWithError(st.error().c_str());
  });
}

// The same operations on a memory-only record: what is left is the copy,
// change and compare of the state, which must not grow with untouched records.
void BM_InMemory(benchmark::State& state, const std::string& kind, bool observe) {
  auto records = record::Records::in_memory();
  record::State s = make_state(kind);
  std::string id = s.entries.back()->result_id;
  if (auto st = records->install(std::move(s)); !st.ok()) state.SkipWithError(st.error().c_str());
  auto usage = *SessionUsage::create("session-1", "adapter 1.0");
  std::uint64_t used = 0;
  for (auto _ : state) {
    if (observe) {
      Json update = {{"sessionUpdate", "usage_update"}, {"used", ++used}, {"size", 200000}};
      (void)usage.observe(update, id);
      (void)records->observe(id, usage);
    } else {
      (void)records->start_session(id, usage);
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_InMemory, start_session_empty, std::string("empty"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InMemory, start_session_turns, std::string("turns"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InMemory, start_session_contexts, std::string("contexts"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InMemory, observe_empty, std::string("empty"), true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InMemory, observe_turns, std::string("turns"), true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InMemory, observe_contexts, std::string("contexts"), true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartSession, empty, std::string("empty"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Observe, empty, std::string("empty"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartSession, turns, std::string("turns"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Observe, turns, std::string("turns"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartSession, contexts, std::string("contexts"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Observe, contexts, std::string("contexts"))->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
