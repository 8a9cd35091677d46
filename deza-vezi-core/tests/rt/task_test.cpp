// Spawned tasks: abort runs guards, failures are logged by name, handles report the end.
#include "log.hpp"
#include "rt_test.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>
#include <utility>

namespace task_test {

namespace {

using namespace rt_test;

// Captures log lines for one test and puts the default sink back afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    reda_vovu_zira::log::set_sink_for_testing(sink_);
  }
  ~LogCapture() { reda_vovu_zira::log::install(reda_vovu_zira::log::Settings{}); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(RtTask, AbortRunsGuardsAtTheNextAwait) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto reached = counter();
  auto after = counter();
  auto task = runtime.spawn(
      [drops, reached, after]() -> asio::awaitable<void> {
        DropProbe guard(drops);
        reached->store(1);
        co_await rt::sleep(1h);
        after->store(1);  // never: the sleep is cancelled by abort
      },
      "sleeper");
  auto end = runtime.block_on([](rt::Task t, std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<rt::TaskEnd> {
    EXPECT_TRUE(co_await eventually([&] { return r->load() == 1; }));
    EXPECT_FALSE(t.finished());
    t.abort();
    co_return co_await join_within(t);
  }(task, reached));
  EXPECT_EQ(end, rt::TaskEnd::aborted);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(drops->load(), 1);
  EXPECT_EQ(after->load(), 0);
}

TEST(RtTask, AbortTakesEffectEvenIfTheTaskSwallowsTheFirstCancellation) {
  // A body that catches the cancelled await and awaits again is stopped at
  // that next await: abort is sticky.
  rt::Runtime runtime(small());
  auto drops = counter();
  auto reached = counter();
  auto swallowed = counter();
  auto task = runtime.spawn(
      [=]() -> asio::awaitable<void> {
        DropProbe guard(drops);
        reached->store(1);
        try {
          co_await rt::sleep(1h);
        } catch (const boost::system::system_error&) {
          swallowed->store(1);
        }
        co_await rt::sleep(1h);
      },
      "stubborn");
  auto end = runtime.block_on([](rt::Task t, std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<rt::TaskEnd> {
    EXPECT_TRUE(co_await eventually([&] { return r->load() == 1; }));
    t.abort();
    co_return co_await join_within(t);
  }(task, reached));
  EXPECT_EQ(end, rt::TaskEnd::aborted);
  EXPECT_EQ(swallowed->load(), 1);
  EXPECT_EQ(drops->load(), 1);
}

TEST(RtTask, AbortBeforeTheTaskStartsMeansItNeverRuns) {
  rt::Runtime runtime(rt::Runtime::current_thread());
  auto ran = counter();
  // Nothing runs until block_on drives the context, so the abort comes first.
  auto task = runtime.spawn(
      [ran]() -> asio::awaitable<void> {
        ran->fetch_add(1);
        co_return;
      },
      "early");
  task.abort();
  EXPECT_EQ(runtime.block_on(task.join()), rt::TaskEnd::aborted);
  EXPECT_EQ(ran->load(), 0);
}

TEST(RtTask, AbortReleasesWhatTheTaskWaitedOn) {
  // Tasks parked on each primitive are aborted; guards run and the primitives
  // are left without stale waiters.
  rt::Runtime runtime(small());
  rt::Mutex mutex;
  rt::Semaphore sem(0);
  rt::RwLock rw;
  auto [tx, rx] = rt::Channel<int>::bounded(1);
  auto held = mutex.try_lock();
  auto wguard = rw.try_write();
  ASSERT_TRUE(held && wguard);
  auto drops = counter();
  auto started = counter();
  std::vector<rt::Task> tasks;
  tasks.push_back(runtime.spawn([mutex, drops, started]() -> asio::awaitable<void> {
    DropProbe g(drops);
    started->fetch_add(1);
    auto lock = co_await mutex.lock();
  }));
  tasks.push_back(runtime.spawn([sem, drops, started]() -> asio::awaitable<void> {
    DropProbe g(drops);
    started->fetch_add(1);
    auto p = co_await sem.acquire();
  }));
  tasks.push_back(runtime.spawn([rw, drops, started]() -> asio::awaitable<void> {
    DropProbe g(drops);
    started->fetch_add(1);
    auto r = co_await rw.read();
  }));
  tasks.push_back(runtime.spawn([&rx, drops, started]() -> asio::awaitable<void> {
    DropProbe g(drops);
    started->fetch_add(1);
    (void)co_await rx.recv();
  }));
  // Each task parks in the same run that counts it, before an abort can land.
  ASSERT_TRUE(poll_until([&] { return started->load() == 4; }));
  runtime.block_on([](std::vector<rt::Task> ts) -> asio::awaitable<void> {
    for (auto& t : ts) t.abort();
    for (auto& t : ts) EXPECT_EQ(co_await join_within(t), rt::TaskEnd::aborted);
  }(tasks));
  EXPECT_EQ(drops->load(), 4);
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_EQ(sem.waiters(), 0u);
  EXPECT_FALSE(rw.writer_waiting());
  held.reset();
  wguard.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(rw.try_write().has_value());
  sem.add_permits(1);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::sent);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
}

TEST(RtTask, ThrowingTaskIsLoggedByNameAndTheRuntimeCarriesOn) {
  LogCapture logs;
  rt::Runtime runtime(small());
  auto bad = runtime.spawn(
      []() -> asio::awaitable<void> {
        co_await rt::sleep(1ms);
        throw std::runtime_error("disk on fire");
      },
      "frobnicator");
  auto good = runtime.spawn([]() -> asio::awaitable<void> { co_await rt::sleep(5ms); }, "steady");
  auto ends = runtime.block_on([](rt::Task a, rt::Task b) -> asio::awaitable<std::pair<rt::TaskEnd, rt::TaskEnd>> {
    auto ea = co_await a.join();
    auto eb = co_await b.join();
    co_return std::pair{ea, eb};
  }(bad, good));
  EXPECT_EQ(ends.first, rt::TaskEnd::failed);
  EXPECT_EQ(ends.second, rt::TaskEnd::completed);
  EXPECT_NE(logs.text().find("frobnicator task failed: disk on fire"), std::string::npos) << logs.text();
}

TEST(RtTask, CallableAndItsCapturesLiveUntilTheTaskEnds) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto seen = counter();
  auto probe = std::make_shared<DropProbe>(drops);
  auto task = runtime.spawn([p = std::move(probe), drops, seen]() -> asio::awaitable<void> {
    co_await rt::sleep(2ms);
    seen->store(drops->load() == 0 ? 1 : 2);  // the capture is still alive here
  });
  EXPECT_EQ(runtime.block_on(task.join()), rt::TaskEnd::completed);
  EXPECT_EQ(seen->load(), 1);
  EXPECT_EQ(drops->load(), 1);  // and gone once the task finished
}

TEST(RtTask, ScopedTaskAbortsWhenDropped) {
  rt::Runtime runtime(small());
  auto drops = counter();
  auto started = counter();
  rt::Task handle;
  {
    rt::ScopedTask scoped(runtime.spawn([drops, started]() -> asio::awaitable<void> {
      DropProbe g(drops);
      started->store(1);
      co_await rt::sleep(1h);
    }));
    handle = scoped.task();
    ASSERT_TRUE(poll_until([&] { return started->load() == 1; }));
  }
  EXPECT_EQ(runtime.block_on(join_within(handle)), rt::TaskEnd::aborted);
  EXPECT_EQ(drops->load(), 1);
}

TEST(RtTask, JoinWaitersCanBeCancelledWithoutTouchingTheTask) {
  rt::Runtime runtime(small());
  // The task runs until the test lets it end, however slow the machine.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime.spawn([release]() -> asio::awaitable<void> {
    while (!release->load()) co_await rt::sleep(5ms);
  });
  auto r = runtime.block_on(rt::with_timeout(task.join(), 2ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(task.finished());
  release->store(true);
  EXPECT_EQ(runtime.block_on(task.join()), rt::TaskEnd::completed);
}

TEST(RtTask, SpawnFromATaskRunsInParallelWithIt) {
  // A child spawned with the parent's (strand) executor must not be
  // serialised behind the parent: the parent blocks its thread until the
  // child has run.
  rt::Runtime runtime(small(2));
  auto ok = runtime.block_on([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> ran{false};
    auto child = rt::spawn(ex, [&ran]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    });
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    co_await child.join();
    co_return ran.load();
  }());
  EXPECT_TRUE(ok);
}

// One worker runs the context alone, so its tasks run without strands: work
// still arrives from other threads (an abort, a spawn, a blocking job's
// result) and each takes effect.
TEST(RtTaskOneWorker, TasksTakeAbortsSpawnsAndResultsFromOtherThreads) {
  rt::Runtime runtime(small(1));
  auto drops = counter();
  auto reached = counter();
  auto sleeper = runtime.spawn(
      [drops, reached]() -> asio::awaitable<void> {
        DropProbe guard(drops);
        reached->store(1);
        co_await rt::sleep(1h);
      },
      "sleeper");
  // Spawned from a plain thread: the task waits for a blocking job, then counts.
  auto done = counter();
  rt::Task from_thread;
  std::thread([&] {
    from_thread = runtime.spawn(
        [done]() -> asio::awaitable<void> {
          auto job = [] { return 41; };
          const int v = co_await rt::blocking(job);
          done->store(v + 1);
        },
        "from a thread");
  }).join();
  auto ends = runtime.block_on([](rt::Task s, rt::Task t, std::shared_ptr<std::atomic<int>> r)
                                   -> asio::awaitable<std::pair<rt::TaskEnd, rt::TaskEnd>> {
    EXPECT_TRUE(co_await eventually([&] { return r->load() == 1; }));
    std::thread([s] { s.abort(); }).join();
    auto first = co_await join_within(s);
    co_return std::pair{first, co_await join_within(t)};
  }(sleeper, from_thread, reached));
  EXPECT_EQ(ends.first, rt::TaskEnd::aborted);
  EXPECT_EQ(drops->load(), 1);
  EXPECT_EQ(ends.second, rt::TaskEnd::completed);
  EXPECT_EQ(done->load(), 42);
}

}  // namespace

}  // namespace task_test
