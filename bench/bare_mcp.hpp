// The bare side of the MCP benchmarks: a second everything server called
// directly over its standard streams by our MCP client, `in_flight` echo
// calls at a time, on the caller's runtime.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "json.hpp"
#include "mcp/registry.hpp"
#include "rt/rt.hpp"

namespace bench_support {

// Times of single rounds; the median goes into the benchmark's "median_us"
// counter (a mean alone hides how often a busy machine stalls a round).
class RoundTimes {
 public:
  void start() { at_ = std::chrono::steady_clock::now(); }
  void stop() { times_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at_).count()); }
  void report(benchmark::State& state) {
    if (times_.empty()) return;
    auto mid = times_.begin() + static_cast<std::ptrdiff_t>(times_.size() / 2);
    std::nth_element(times_.begin(), mid, times_.end());
    state.counters["median_us"] = *mid;
  }

 private:
  std::chrono::steady_clock::time_point at_;
  std::vector<double> times_;
};

// Runs the benchmark's iterations; false when a call failed.
inline bool bare_echo_rounds(benchmark::State& state, reda_vovu_zira::rt::Runtime& runtime,
                             reda_vovu_zira::mcp::Peer peer, std::size_t in_flight) {
  namespace asio = boost::asio;
  namespace rt = reda_vovu_zira::rt;
  using reda_vovu_zira::json::Json;
  bool failed = false;
  RoundTimes times;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      times.start();
      auto oks = std::make_shared<std::vector<char>>(in_flight, 0);
      std::vector<rt::Task> tasks;
      for (std::size_t i = 0; i < in_flight; ++i) {
        tasks.push_back(rt::spawn(ex, [oks, i, peer]() -> asio::awaitable<void> {
          auto call = peer.request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "ping"}}}});
          (*oks)[i] = (co_await std::move(call)).ok();
        }));
      }
      for (auto& t : tasks) co_await t.join();
      times.stop();
      for (char ok : *oks) failed = failed || !ok;
    }
  }());
  times.report(state);
  return !failed;
}

}  // namespace bench_support
