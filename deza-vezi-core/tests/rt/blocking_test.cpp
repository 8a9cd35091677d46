// The blocking pool: work runs off the workers, resumes on the caller's strand,
// grows on demand up to its cap, retires idle threads, and never strands a waiter.
#include "rt_test.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <optional>

namespace blocking_test {

namespace {

using namespace rt_test;

// A gate blocking pool threads until opened (with a limit, for that long at most).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lk(mu);
    ++waiting;
    const auto opened = [&] { return open; };
    if (limit)
      cv.wait_for(lk, *limit, opened);
    else
      cv.wait(lk, opened);
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

TEST(RtBlocking, RunsOffTheWorkersAndResumesOnTheCallersStrand) {
  rt::Runtime runtime(small());
  auto checks = std::make_shared<std::vector<bool>>();
  auto task = runtime.spawn([checks]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    checks->push_back(strand != nullptr);
    auto caller = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    auto worker = co_await rt::blocking(job);
    checks->push_back(worker != caller);
    checks->push_back(strand && strand->running_in_this_thread());
  });
  runtime.block_on(join_all({task}));
  EXPECT_EQ(*checks, (std::vector<bool>{true, true, true}));
}

TEST(RtBlocking, ValuesAndFailuresComeBack) {
  rt::Runtime runtime(small());
  // rethrown by blocking()
  auto boom = [] { throw std::runtime_error("keychain locked"); };
  EXPECT_THROW(runtime.block_on(rt::blocking(boom)), std::runtime_error);
  auto forty_two = [] { return 42; };
  EXPECT_EQ(runtime.block_on(rt::blocking(forty_two)), 42);
  // described by spawn_blocking().join(), for "... task failed: {}" texts
  auto failed = rt::spawn_blocking(runtime.executor(), boom);
  auto r = runtime.block_on(failed.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task threw an exception: keychain locked");
  auto ok = rt::spawn_blocking(runtime.executor(), [] {});
  EXPECT_TRUE(runtime.block_on(ok.join()).ok());
  // move-only captures and results
  auto owned = std::make_unique<int>(5);
  auto moved = rt::spawn_blocking(runtime.executor(), [p = std::move(owned)] { return std::make_unique<int>(*p + 1); });
  auto v = runtime.block_on(moved.join());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(**v, 6);
}

TEST(RtBlocking, GrowsOnDemandUpToItsCapAndQueuesTheRest) {
  rt::RuntimeOptions o = small();
  o.blocking.max_threads = 2;
  rt::Runtime runtime(o);
  auto gate = std::make_shared<Gate>();
  std::vector<rt::BlockingTask<void>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(rt::spawn_blocking(runtime.executor(), [gate] { gate->pass(); }));
  ASSERT_TRUE(poll_until([&] { return gate->count() == 2; }));
  EXPECT_EQ(runtime.blocking_pool().threads(), 2u);
  EXPECT_EQ(runtime.blocking_pool().queued(), 2u);
  gate->release();
  runtime.block_on([](std::vector<rt::BlockingTask<void>> js) -> asio::awaitable<void> {
    for (auto& j : js) EXPECT_TRUE((co_await j.join()).ok());
  }(std::move(jobs)));
  EXPECT_EQ(gate->count(), 4);
}

TEST(RtBlocking, IdleThreadsRetire) {
  rt::RuntimeOptions o = small();
  o.blocking.keep_alive = 20ms;
  rt::Runtime runtime(o);
  auto gate = std::make_shared<Gate>();
  std::vector<rt::BlockingTask<void>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(rt::spawn_blocking(runtime.executor(), [gate] { gate->pass(); }));
  ASSERT_TRUE(poll_until([&] { return gate->count() == 3; }));
  EXPECT_EQ(runtime.blocking_pool().threads(), 3u);
  gate->release();
  EXPECT_TRUE(poll_until([&] { return runtime.blocking_pool().threads() == 0; }));
  // and come back when needed
  EXPECT_EQ(runtime.block_on(rt::blocking([] { return 1; })), 1);
}

TEST(RtBlocking, ACancelledWaitEndsAtOnceWhileTheWorkFinishes) {
  rt::Runtime runtime(small());
  auto gate = std::make_shared<Gate>();
  auto finished = counter();
  auto start = std::chrono::steady_clock::now();
  auto job = [gate, finished] {
    gate->pass();
    finished->store(1);
  };
  auto r = runtime.block_on(rt::with_timeout(rt::blocking(job), 5ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(finished->load(), 0);
  gate->release();
  EXPECT_TRUE(poll_until([&] { return finished->load() == 1; }));
}

TEST(RtBlocking, WorkRefusedAfterTheRuntimeClosedItsPool) {
  rt::Runtime runtime(small());
  EXPECT_TRUE(runtime.blocking_pool().close(100ms));
  auto job = rt::spawn_blocking(runtime.executor(), [] { return 1; });
  auto r = runtime.block_on(job.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task was cancelled");
  auto refused = [] { return 2; };
  EXPECT_THROW(runtime.block_on(rt::blocking(refused)), boost::system::system_error);
}

// An io_context executor that counts its live copies (across the copies it
// makes of itself with other properties).
template <typename Inner>
struct Counted {
  Inner inner;
  std::shared_ptr<std::atomic<int>> copies;

  Counted(Inner i, std::shared_ptr<std::atomic<int>> c) noexcept : inner(std::move(i)), copies(std::move(c)) {
    copies->fetch_add(1);
  }
  Counted(const Counted& o) noexcept : inner(o.inner), copies(o.copies) { copies->fetch_add(1); }
  Counted& operator=(const Counted& o) noexcept {
    inner = o.inner;
    if (copies != o.copies) {
      copies->fetch_sub(1);
      copies = o.copies;
      copies->fetch_add(1);
    }
    return *this;
  }
  ~Counted() { copies->fetch_sub(1); }

  bool operator==(const Counted& o) const noexcept { return inner == o.inner; }
  template <typename F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  template <typename P>
  auto query(const P& p) const -> decltype(asio::query(inner, p)) {
    return asio::query(inner, p);
  }
  template <typename P>
  auto require(const P& p) const -> Counted<std::decay_t<decltype(asio::require(inner, p))>> {
    return {asio::require(inner, p), copies};
  }
  template <typename P>
  auto prefer(const P& p) const -> Counted<std::decay_t<decltype(asio::prefer(inner, p))>> {
    return {asio::prefer(inner, p), copies};
  }
};

// Runs the calling thread on one processor, and puts it back when done.
class OneCpu {
 public:
  OneCpu() {
    ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
    CPU_ZERO(&one_);
    CPU_SET(::sched_getcpu(), &one_);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  ~OneCpu() { ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_); }
  // Moves the calling thread onto the same processor, below every ordinary thread.
  void join_idle() const {
    ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
    sched_param none{};
    ::sched_setscheduler(0, SCHED_IDLE, &none);
  }

 private:
  cpu_set_t before_{};
  cpu_set_t one_{};
};

// A job's completion is posted by its pool thread. Once posted it may end the
// context's last task, so the context's run() may return only after that
// thread let go of the waiter's executor: a copy dropped after the context is
// gone (a strand's last one locks the strand service) touches freed memory.
// The pool thread runs below the context's thread on the same processor, so
// the context's thread takes over the moment the completion is posted.
TEST(RtBlocking, AContextOutlivesThePoolThreadsHoldOnItsExecutor) {
  const OneCpu cpu;
  auto copies = counter();
  {
    asio::io_context io;
    const asio::any_io_executor ex = Counted<asio::io_context::executor_type>{io.get_executor(), copies};
    auto answer = std::make_shared<int>(0);
    asio::co_spawn(
        ex,
        [&cpu, answer]() -> asio::awaitable<void> {
          auto job = [&cpu] {
            cpu.join_idle();
            return 7;
          };
          *answer = co_await rt::blocking(job);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(*answer, 7);
    EXPECT_EQ(copies->load(), 1) << "a thread still holds the context's executor after its run() returned";
  }
  EXPECT_EQ(copies->load(), 0);
}

// Counts the thread-exit destructors run on pool threads, as a library's
// per-thread clean-up runs (OpenSSL's error queue and random generators).
std::atomic<int> thread_exits_cleaned{0};

// Once given a gate on a thread, holds the thread's exit (C++ thread_local
// objects go before the thread-exit destructors) until the gate opens, for a
// second at most.
struct HeldAtExit {
  std::shared_ptr<Gate> gate;
  ~HeldAtExit() {
    if (gate) gate->pass(1s);
  }
};
thread_local HeldAtExit held_at_exit;

// A pool thread has ended only once its exit ran the thread-exit destructors
// of what it used. close() returns after that, so that none of them runs into
// the program's exit, where the library's own clean-up at exit may already
// have forgotten them. The thread's exit is held until close() has returned:
// a close() that does not wait for the thread's end returns meanwhile and
// finds the clean-up not done; one that waits runs out the hold.
TEST(RtBlocking, ClosedPoolsThreadsHaveRunTheirExitCleanUp) {
  pthread_key_t key;
  ASSERT_EQ(::pthread_key_create(&key, [](void*) { thread_exits_cleaned.fetch_add(1); }), 0);
  thread_exits_cleaned = 0;
  auto exit_gate = std::make_shared<Gate>();
  {
    rt::RuntimeOptions o = small();
    o.blocking.keep_alive = 10min;  // idle until the close
    rt::Runtime runtime(o);
    auto job = [key, exit_gate] {
      ::pthread_setspecific(key, &thread_exits_cleaned);
      held_at_exit.gate = exit_gate;
    };
    runtime.block_on(rt::blocking(job));
    EXPECT_TRUE(runtime.blocking_pool().close(60s));
    const int cleaned = thread_exits_cleaned.load();
    exit_gate->release();
    EXPECT_EQ(runtime.blocking_pool().threads(), 0u);
    EXPECT_EQ(cleaned, 1) << "close() returned before a pool thread's exit clean-up ran";
  }
  ::pthread_key_delete(key);
}

}  // namespace

}  // namespace blocking_test
