// The housekeeping task keeps status.json fresh on its own schedule, also
// after the node's shutdown stopped the writer.
#include "run/housekeeping.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rt/runtime.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace run = deza_vezi::run;
using namespace std::chrono_literals;

TEST(Housekeeping, RewritesTheStatusFileEveryCycleEvenAfterStop) {
  testkit::TempDir dir;
  auto status = deza_vezi::status::Writer::start_at(dir / "status.json", "");
  reda_vovu_zira::rt::Runtime rt({.worker_threads = 1});
  auto task = rt.spawn([status]() { return run::housekeeping(status, run::HousekeepingLimits{20ms}); });

  // Waits (bounded) until the record's updated_at has moved on `times` times.
  auto moves = [&](int times) {
    std::uint64_t last = status.snapshot().updated_at;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen < times && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      const auto now = status.snapshot().updated_at;
      if (now != last) ++seen, last = now;
    }
    return seen >= times;
  };
  EXPECT_TRUE(moves(3));
  status.stop();
  EXPECT_TRUE(moves(2));
  auto live = status.snapshot();
  EXPECT_FALSE(live.running) << "a heartbeat never marks a stopped node running";
  EXPECT_EQ(live.ws, "closed");
  task.abort();
}

}  // namespace
