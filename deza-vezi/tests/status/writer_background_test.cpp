// The status writer with its writes moved off the calling thread: a change
// is in the record at once and on disk after the write that covers it,
// bursts of changes are written a few times rather than once each, a write
// that could not be run is done at once, and stop and flush leave the
// current state on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "json.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "status/writer.hpp"
#include "testkit/testkit.hpp"

namespace writer_background_test {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace rt = reda_vovu_zira::rt;
using deza_vezi::status::Writer;

json::Json on_disk(const fs::path& p) {
  auto v = json::parse(testkit::read_file(p), {.refuse_duplicate_keys = true});
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
  return v.ok() ? *v : json::Json();
}

// Holds the jobs it is given until the test runs or drops them.
struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  Writer::Runner runner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    auto taken = std::move(jobs);
    jobs.clear();
    for (auto& j : taken) j();
  }
};

TEST(StatusWriterBackground, ABurstOfChangesQueuesOneWriteThatTakesTheLatestState) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  const auto after_start = w.writes();
  HeldJobs held;
  w.write_in_background(held.runner());

  for (int i = 0; i < 50; ++i) w.record_tool("tool-" + std::to_string(i));
  w.inference_start();
  // In the record at once, not yet on disk, and one write waits for all of them.
  EXPECT_EQ(w.snapshot().last_tool, "tool-49");
  EXPECT_TRUE(on_disk(w.path())["last_tool"].is_null());
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_EQ(w.writes(), after_start);

  held.run_all();
  auto v = on_disk(w.path());
  EXPECT_EQ(v["last_tool"], "tool-49");
  EXPECT_EQ(v["inference_in_flight"], 1);
  EXPECT_EQ(w.writes(), after_start + 1);

  // The next change queues a new write; a flush that finds the file current writes nothing.
  w.record_inference();
  ASSERT_EQ(held.jobs.size(), 1u);
  w.flush();
  EXPECT_EQ(on_disk(w.path())["inference_in_flight"], 0);
  const auto after_flush = w.writes();
  held.run_all();
  w.flush();
  EXPECT_EQ(w.writes(), after_flush) << "the file already held the current state";
}

TEST(StatusWriterBackground, AWriteThatIsNeverRunIsDoneWhenItIsDropped) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  HeldJobs held;
  w.write_in_background(held.runner());
  w.set_model_state("warming");
  ASSERT_EQ(held.jobs.size(), 1u);
  held.jobs.clear();  // a closed pool drops its queued jobs
  EXPECT_EQ(on_disk(w.path())["model_state"], "warming");
  // And the writer still queues writes afterwards.
  w.set_model_state("ready");
  EXPECT_EQ(held.jobs.size(), 1u);
  held.run_all();
  EXPECT_EQ(on_disk(w.path())["model_state"], "ready");

  // A runner that throws loses nothing either.
  w.write_in_background([](std::function<void()>) { throw std::runtime_error("no pool"); });
  EXPECT_NO_THROW(w.set_model_state("gone"));
  EXPECT_EQ(on_disk(w.path())["model_state"], "gone");
}

TEST(StatusWriterBackground, StopLeavesTheStoppedStateOnDiskAtOnce) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  HeldJobs held;
  w.write_in_background(held.runner());
  w.record_tool("last");
  w.stop();
  auto v = on_disk(w.path());
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["ws"], "closed");
  EXPECT_EQ(v["last_tool"], "last");
  held.run_all();
  EXPECT_EQ(on_disk(w.path()), v);
}

// Each job on a thread of its own, as a pool with idle room runs them: the
// runner counts the jobs alive at once.
struct ThreadPerJob {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> alive{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  Writer::Runner runner() {
    return [this](std::function<void()> job) {
      std::lock_guard lk(mu);
      threads.emplace_back([this, job = std::move(job)] {
        const int now = ++alive;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++started;
        job();
        --alive;
      });
    };
  }
  void join() {
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TEST(StatusWriterBackground, ChangesDuringAWriteJoinItInsteadOfHoldingAThreadEach) {
  testkit::TempDir dir;
  auto w = Writer::start_at(dir / "status.json", "s");
  // A large record (about 200 KB, synced each time) and changes spread out
  // over a while: changes arrive while a rewrite runs.
  std::vector<deza_vezi::status::AcpAgentLive> agents(500);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i].id = "agent-" + std::to_string(i);
    agents[i].error = std::string(400, 'e');
  }
  w.set_acp_agents(std::move(agents));
  ThreadPerJob pool;
  w.write_in_background(pool.runner());
  for (int i = 0; i < 300; ++i) {
    w.record_tool("tool-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pool.join();
  EXPECT_EQ(pool.most.load(), 1) << "a second write waited beside the running one";
  EXPECT_GE(pool.started.load(), 1);
  auto v = on_disk(w.path());
  EXPECT_EQ(v["last_tool"], "tool-299") << "the last change is on disk once the write ends";
  EXPECT_EQ(v["updated_at"], w.snapshot().updated_at);
  // Once it has ended, the next change queues a write again.
  w.set_model_state("ready");
  pool.join();
  EXPECT_EQ(on_disk(w.path())["model_state"], "ready");
}

TEST(StatusWriterBackground, ConcurrentChangesThroughTheBlockingPoolEndOnDiskAsInMemory) {
  testkit::TempDir dir;
  rt::RuntimeOptions options;
  options.worker_threads = 2;
  rt::Runtime runtime(options);
  auto w = Writer::start_at(dir / "status.json", "s");
  auto ex = runtime.executor();
  w.write_in_background([ex](std::function<void()> job) { (void)rt::spawn_blocking(ex, std::move(job)); });

  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kEach; ++i) {
        w.acp_start();
        w.record_tool("t" + std::to_string(t));
        if (i % 2 == 0) w.record_acp();
      }
    });
  }
  for (auto& th : threads) th.join();
  w.flush();
  auto v = on_disk(w.path());
  EXPECT_EQ(v["acp_in_flight"], kThreads * kEach / 2);
  EXPECT_EQ(v["updated_at"], w.snapshot().updated_at);

  // A runtime shut down with writes still queued leaves the last state on disk.
  w.transcribe_start();
  runtime.shutdown();
  EXPECT_EQ(on_disk(w.path())["transcribe_in_flight"], 1);
}

}  // namespace writer_background_test
