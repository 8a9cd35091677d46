// A prompt turn through the conversation record, side by side with the bare
// operations it cannot avoid, measured in the same run:
//
// - "stream": `event` plus `chunk` per streamed event with 64 running turns,
//   beside a bare deque push of the same event with its compact dump; "empty"
//   starts with no retained events, "full" with 8 MiB of windows already held,
//   so the two lines show whether the cost stays flat as the windows fill.
//   Counters: "bare_us" (the bare push) and "ratio" (operation / bare).
// - "turn": one turn's `admit`, `start_session` and `finish` on a journal,
//   beside three bare write+fsync+rename cycles of the same state bytes.
//   Counters: "floor_ms" and "ratio".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acp/record/admission.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/records.hpp"
#include "acp/record/writer.hpp"
#include "acp/usage/session_usage.hpp"
#include "bench_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace record = reda_vovu_zira::acp::record;
using reda_vovu_zira::acp::usage::SessionUsage;
using reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

record::Recording admit(record::Records& records, const std::string& conversation, const std::string& turn) {
  record::admission::Request r;
  r.issued_at_ms = record::now_ms();
  r.agent = "agent";
  r.conversation = conversation;
  r.turn = turn;
  r.prompt = "Summarise the open issues of this repository.";
  auto a = records.admit(r);
  if (!a.ok()) throw std::runtime_error(a.error());
  return std::move(std::get<record::Recording>(*a));
}

// A streamed result event: an agent message chunk of ~1.3 KiB, so that 64
// windows of 128 events pass the 8 MiB budget and every event meets it.
Json result_event(const std::string& turn) {
  return Json{{"type", "acp_result"},
              {"turn_id", turn},
              {"update",
               {{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", std::string(1200, 'x')}}}}}};
}

void BM_Stream(benchmark::State& state, bool full) {
  auto records = record::Records::in_memory();
  std::vector<record::Recording> turns;
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back("turn-" + std::to_string(i));
    turns.push_back(admit(*records, "conversation-" + std::to_string(i), names.back()));
  }
  if (full) {
    // 64 windows of ~128 KiB: the record's 8 MiB budget.
    const Json big = Json{{"pad", std::string(16000, 'p')}};
    for (int round = 0; round < 9; ++round)
      for (int i = 0; i < 64; ++i) (void)records->event("agent", "conversation-" + std::to_string(i), names[i], big);
  }
  std::vector<std::string> conversations;
  for (int i = 0; i < 64; ++i) conversations.push_back("conversation-" + std::to_string(i));
  const std::string text(200, 't');

  std::deque<std::pair<Json, std::size_t>> bare;
  double op_total = 0, bare_total = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % 64;
    Json ev = result_event(names[k]);
    Json bare_ev = ev;
    auto t0 = Clock::now();
    records->chunk(turns[k].result_id(), text);
    auto sent = records->event("agent", conversations[k], names[k], std::move(ev));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(sent);
    std::size_t size = record::writer::compact(bare_ev).size();
    bare.emplace_back(std::move(bare_ev), size);
    if (bare.size() > 128) bare.pop_front();
    auto t2 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    op_total += seconds(t1 - t0);
    bare_total += seconds(t2 - t1);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = 1e6 * bare_total / n;
  state.counters["ratio"] = op_total / bare_total;
  std::size_t held = 0;
  for (const auto& e : records->state().entries) held += e->window->bytes;
  state.counters["windows_MiB"] = static_cast<double>(held) / (1 << 20);
}

void BM_Turn(benchmark::State& state) {
  const char* base = std::getenv("TMPDIR");
  fs::path dir = fs::path(base && *base ? base : "/tmp") / ("bench-record-turn-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::shared_ptr<record::Records> records;
  {
    auto opened = record::journal::Journal::open(dir / "acp-turns");
    if (!opened.ok()) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    records = std::make_shared<record::Records>(std::move(opened->first), std::move(opened->second));
  }
  auto usage = *SessionUsage::create("session-1", "adapter 1.0");
  double op_total = 0, floor_total = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string turn = "turn-" + std::to_string(i++);
    auto t0 = Clock::now();
    auto rec = admit(*records, "conversation", turn);
    (void)records->start_session(rec.result_id(), usage);
    records->chunk(rec.result_id(), "The repository has three open issues.");
    auto done = rec.finish(record::Completed{"session-1", "end_turn", std::nullopt});
    auto t1 = Clock::now();
    if (!done || done->contains("error_reason")) state.SkipWithError("turn not recorded");
    const std::string bytes = records->state().text();
    auto t2 = Clock::now();
    for (int k = 0; k < 3; ++k) bench_support::bare_replace(dir, bytes);
    auto t3 = Clock::now();
    (void)records->ack("agent", "conversation", turn, rec.result_id(), 1);  // keeps the record within its bounds
    state.SetIterationTime(seconds(t1 - t0));
    op_total += seconds(t1 - t0);
    floor_total += seconds(t3 - t2);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1000 * floor_total / n;
  state.counters["ratio"] = op_total / floor_total;
  records.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Stream, empty, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stream, full, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Turn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
