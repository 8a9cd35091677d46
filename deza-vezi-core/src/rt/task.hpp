// Spawned tasks: a coroutine running detached on its own strand, with a handle
// that can abort it (at its next await, so RAII guards in it run), ask whether it
// finished, and wait for its end. A task that throws is logged, never fatal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

// How a task ended.
enum class TaskEnd {
  completed,  // the body returned
  failed,     // the body threw (logged as "{name} task failed: {what}")
  aborted,    // abort() took effect before the body returned
};

namespace detail {
struct TaskState;
}  // namespace detail

// Handle of a spawned task. Copies share the task; dropping every handle does
// not stop it (the task is detached; use ScopedTask for abort-on-drop).
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState> state) : st_(std::move(state)) {}

  // Requests cancellation: the awaited operation is cancelled and the next
  // co_await inside the task throws operation_aborted, unwinding the body so
  // its destructors run. Safe from any thread, any number of times.
  void abort() const;

  // True once the body's frame is gone (its guards have run).
  [[nodiscard]] bool finished() const;

  // Completes when the task has finished; tells how it ended. Cancelling the
  // waiter does not affect the task.
  [[nodiscard]] asio::awaitable<TaskEnd> join() const;

  [[nodiscard]] const std::string& name() const;
  [[nodiscard]] bool valid() const noexcept { return st_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

 private:
  std::shared_ptr<detail::TaskState> st_;
};

// A task handle that aborts its task when dropped or reassigned (for tasks
// tied to the lifetime of an owner, such as one link generation).
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(Task task) : task_(std::move(task)) {}
  ScopedTask(ScopedTask&& other) noexcept : task_(std::exchange(other.task_, Task{})) {}
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::exchange(other.task_, Task{});
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { task_.abort(); }

  [[nodiscard]] const Task& task() const noexcept { return task_; }
  void abort() const { task_.abort(); }
  [[nodiscard]] bool finished() const { return task_.finished(); }
  [[nodiscard]] asio::awaitable<TaskEnd> join() const { return task_.join(); }
  // Gives up ownership without aborting.
  Task release() noexcept { return std::exchange(task_, Task{}); }

 private:
  Task task_;
};

// Runs `body` detached on a new strand of `ex`'s io_context. The awaitable is
// lazy: arguments it was created with must be owned by the coroutine (take
// them by value; share state through shared_ptr).
Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name = "task");

// Same, with a callable returning awaitable<void>; the callable (and so a
// lambda's captures) stays alive until the task ends. Prefer this form for
// lambda coroutines with captures.
template <typename F>
requires(std::is_invocable_r_v<asio::awaitable<void>, F&> &&
         !std::is_same_v<std::decay_t<F>, asio::awaitable<void>>) Task
    spawn(const asio::any_io_executor& ex, F fn, std::string name = "task");

// `spawn`, except that a task spawned from a strand runs on that same strand.
// For a task its spawner only waits for: the two never need to run at once,
// and handing over between them then stays on one thread instead of waking
// another worker. From a plain executor it is `spawn`.
template <typename F>
requires(std::is_invocable_r_v<asio::awaitable<void>, F&> &&
         !std::is_same_v<std::decay_t<F>, asio::awaitable<void>>) Task
    spawn_beside(const asio::any_io_executor& ex, F fn, std::string name = "task");

namespace detail {
// `beside`: keep `ex`'s own strand when it is one.
Task spawn_impl(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> (*run)(void*),
                std::shared_ptr<void> fn, bool beside = false);
}  // namespace detail

template <typename F>
requires(std::is_invocable_r_v<asio::awaitable<void>, F&> &&
         !std::is_same_v<std::decay_t<F>, asio::awaitable<void>>) Task
    spawn(const asio::any_io_executor& ex, F fn, std::string name) {
  auto holder = std::make_shared<F>(std::move(fn));
  return detail::spawn_impl(
      ex, std::move(name), [](void* p) -> asio::awaitable<void> { return (*static_cast<F*>(p))(); }, std::move(holder));
}

template <typename F>
requires(std::is_invocable_r_v<asio::awaitable<void>, F&> &&
         !std::is_same_v<std::decay_t<F>, asio::awaitable<void>>) Task
    spawn_beside(const asio::any_io_executor& ex, F fn, std::string name) {
  auto holder = std::make_shared<F>(std::move(fn));
  return detail::spawn_impl(
      ex, std::move(name), [](void* p) -> asio::awaitable<void> { return (*static_cast<F*>(p))(); }, std::move(holder),
      true);
}

}  // namespace reda_vovu_zira::rt
