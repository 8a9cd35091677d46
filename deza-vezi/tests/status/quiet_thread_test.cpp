// The status file's own low-priority thread: jobs run there in order at the
// lowest nice value under the ordinary policy (never the idle one, whose
// thread a busy machine starves, and a stop waiting on its write with it),
// not at their caller's priority, everything queued runs before the
// thread ends, and a job handed over afterwards is dropped unrun where it was
// handed over, which makes the writer write at once.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "status/quiet_thread.hpp"
#include "status/writer.hpp"
#include "testkit/testkit.hpp"

namespace quiet_thread_test {

using deza_vezi::status::QuietThread;
using deza_vezi::status::Writer;

// The calling thread's policy, with its nice value where the policy is the ordinary one.
std::string own_priority() {
  const int policy = ::sched_getscheduler(0);
  if (policy == SCHED_IDLE) return "idle";
  errno = 0;
  return "nice " + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
}

// Notes the thread that destroys it.
struct DropWitness {
  std::optional<std::thread::id>* dropped_on;
  ~DropWitness() { *dropped_on = std::this_thread::get_id(); }
};

TEST(StatusQuietThread, RunsJobsInOrderOffTheCallerAtALowerPriorityAndDrainsBeforeItEnds) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<std::string> priorities;
  const std::string caller = own_priority();
  Writer::Runner run;
  {
    QuietThread quiet;
    ASSERT_TRUE(quiet.valid());
    run = quiet.runner();
    for (int i = 0; i < 100; ++i)
      run([&, i] {
        std::lock_guard lk(mu);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        priorities.push_back(own_priority());
      });
  }
  // Every job handed over before the thread ended has run, in order, on one other thread.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 100);
  EXPECT_EQ(priorities.front(), "nice 19");
  EXPECT_EQ(own_priority(), caller) << "only the status thread is lowered";

  // The thread is gone: a job handed over now is destroyed unrun, on this thread.
  bool ran = false;
  std::optional<std::thread::id> dropped_on;
  auto witness = std::make_shared<DropWitness>(DropWitness{&dropped_on});
  run([&ran, witness] { ran = true; });
  witness.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(dropped_on, std::this_thread::get_id());
}

TEST(StatusQuietThread, TheWritersChangesAreOnDiskOnceTheThreadHasEnded) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  auto last_tool = [&] {
    return reda_vovu_zira::json::Json::parse(testkit::read_file(w.path())).value("last_tool", std::string());
  };
  {
    QuietThread quiet;
    w.write_in_background(quiet.runner());
    for (int i = 0; i < 200; ++i) w.record_tool("tool-" + std::to_string(i));
  }
  EXPECT_EQ(last_tool(), "tool-199");
  // The runner still installed outlives its thread: a change is written at once.
  w.record_tool("late");
  EXPECT_EQ(last_tool(), "late");
}

// A steady stream of changes is written every few milliseconds, not once a
// change or two: the count of writes follows the time the stream took.
TEST(StatusQuietThread, AStreamOfChangesIsWrittenAFewTimesAndEndsOnDisk) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  const auto before = w.writes();
  const auto started = std::chrono::steady_clock::now();
  {
    QuietThread quiet;
    w.write_in_background(quiet.runner());
    for (int i = 0; i < 20000; ++i) w.record_tool("tool-" + std::to_string(i));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(reda_vovu_zira::json::Json::parse(testkit::read_file(w.path())).value("last_tool", std::string()),
            "tool-19999");
  // A first write at once, then at most one every 5 ms (and the last round).
  EXPECT_LE(w.writes() - before, 3 + static_cast<std::uint64_t>(took.count()) / 5) << took.count() << " ms";
}

}  // namespace quiet_thread_test
