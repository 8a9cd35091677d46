// Helpers for the runtime kit tests.
#pragma once

#include "rt/rt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace rt_test {

namespace rt = reda_vovu_zira::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A small multi-threaded runtime for one test.
inline rt::RuntimeOptions small(std::size_t workers = 2) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  o.shutdown_grace = 2s;
  return o;
}

// Sets a flag when destroyed: stands for a RAII guard inside a coroutine.
struct DropProbe {
  std::shared_ptr<std::atomic<int>> drops;
  explicit DropProbe(std::shared_ptr<std::atomic<int>> d) : drops(std::move(d)) {}
  DropProbe(const DropProbe&) = delete;
  DropProbe& operator=(const DropProbe&) = delete;
  ~DropProbe() { drops->fetch_add(1); }
};

inline std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

// Polls `pred` every millisecond until it holds or `limit` passes.
// Pass a lambda capturing by reference only: what it reads lives in the
// test's own frame.
inline asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

// The executor of the calling coroutine.
inline asio::awaitable<asio::any_io_executor> here() { co_return co_await asio::this_coro::executor; }

}  // namespace rt_test

namespace rt_test {
// Joins a task, failing the test instead of hanging when it does not end.
inline asio::awaitable<rt::TaskEnd> join_within(rt::Task t, std::chrono::milliseconds limit = 120s) {
  auto end = co_await rt::with_timeout(t.join(), limit);
  EXPECT_TRUE(end.has_value()) << "task '" << t.name() << "' did not end";
  co_return end.value_or(rt::TaskEnd::failed);
}
}  // namespace rt_test

namespace rt_test {
// Polls `pred` from a plain thread (the runtime's workers run the tasks).
inline bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Lets other coroutines run (a trip through the executor's queue).
inline asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Joins every task (bounded), expecting each to complete.
inline asio::awaitable<void> join_all(std::vector<rt::Task> tasks) {
  for (auto& t : tasks) EXPECT_EQ(co_await join_within(t, 10'000ms), rt::TaskEnd::completed) << t.name();
}
}  // namespace rt_test
