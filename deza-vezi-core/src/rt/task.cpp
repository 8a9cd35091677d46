#include "rt/task.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "log.hpp"
#include "rt/detail/task_registry.hpp"
#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {
namespace detail {

using WakeSig = void(error_code);

class TaskRegistry;

struct TaskState : std::enable_shared_from_this<TaskState> {
  std::string name;
  asio::any_io_executor strand;
  std::uint64_t id = 0;
  asio::execution_context* ctx = nullptr;
  TaskRegistry* registry = nullptr;  // ctx's: a task ends on ctx, while its registry lives

  // Touched only on the strand.
  asio::cancellation_signal signal;
  bool done_on_strand = false;
  TaskEnd outcome = TaskEnd::completed;

  std::atomic<bool> abort_requested{false};

  std::mutex mu;
  bool finished = false;
  bool context_gone = false;  // its io_context shut down before it finished
  TaskEnd end = TaskEnd::completed;
  WaitQueue<WakeSig> joiners;

  void cancel_waiter(std::uint64_t waiter) {
    Pending ready;
    std::lock_guard lk(mu);
    if (auto e = joiners.remove(waiter)) ready.add(std::move(e->waiter), error_code(asio::error::operation_aborted));
  }
};

// Asio service: the live tasks of one io_context.
class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  // Set by the runtime when one thread alone runs the context: a task then
  // needs no strand of its own (the context runs one handler at a time).
  std::atomic<bool> one_runner{false};

  void add(const std::shared_ptr<TaskState>& st) {
    std::lock_guard lk(mu_);
    st->id = next_++;
    live_.emplace(st->id, st);
  }
  void remove(std::uint64_t task) {
    std::lock_guard lk(mu_);
    live_.erase(task);
    if (live_.empty()) idle_.notify_all();
  }
  std::vector<std::shared_ptr<TaskState>> snapshot() {
    std::vector<std::shared_ptr<TaskState>> out;
    std::lock_guard lk(mu_);
    for (auto& [_, w] : live_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return live_.size();
  }
  bool wait_empty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return idle_.wait_until(lk, deadline, [&] { return live_.empty(); });
  }

 private:
  // The context is going away: joiners parked on unfinished tasks belong to it;
  // drop them now, while it can still take their destruction.
  void shutdown() override {
    for (auto& st : snapshot()) {
      std::vector<WaitQueue<WakeSig>::Entry> dropped;
      std::lock_guard lk(st->mu);
      st->context_gone = true;  // an abort from a handle left over has nothing to post to
      dropped = st->joiners.take_all();
    }
    std::lock_guard lk(mu_);
    live_.clear();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskState>> live_;
  std::uint64_t next_ = 1;
};

namespace {

std::shared_ptr<spdlog::logger> task_log() {
  static auto l = log::get("reda_vovu_zira::rt");
  return l;
}

// Tasks run on their own strand of the io_context itself (not nested in the
// spawner's strand), so they run in parallel with their spawner.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  asio::any_io_executor cur = ex;
  for (;;) {
    if (auto* s = cur.target<asio::strand<asio::any_io_executor>>()) {
      cur = s->get_inner_executor();
    } else if (auto* s2 = cur.target<asio::strand<asio::io_context::executor_type>>()) {
      cur = s2->get_inner_executor();
    } else {
      return cur;
    }
  }
}

asio::awaitable<void> task_main(std::shared_ptr<TaskState> st, asio::awaitable<void> (*run)(void*),
                                std::shared_ptr<void> holder) {
  std::exception_ptr ep;
  if (st->abort_requested.load()) {
    st->outcome = TaskEnd::aborted;  // aborted before it started: the body never runs
  } else {
    try {
      co_await run(holder.get());
    } catch (...) {
      ep = std::current_exception();
    }
  }
  holder.reset();  // a lambda's captures go before the task counts as finished
  if (ep) {
    st->outcome = TaskEnd::failed;
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && st->abort_requested.load()) {
        st->outcome = TaskEnd::aborted;
        task_log()->debug("{} task aborted", st->name);
      } else {
        task_log()->error("{} task failed: {}", st->name, e.what());
      }
    } catch (const std::exception& e) {
      task_log()->error("{} task failed: {}", st->name, e.what());
    } catch (...) {
      task_log()->error("{} task failed: {}", st->name, "unknown exception");
    }
  }
  // The spawn machinery awaits once more after the body; an abort that arrived
  // late must not turn into an exception there.
  co_await asio::this_coro::throw_if_cancelled(false);
}

struct TaskDone {
  std::shared_ptr<TaskState> st;
  void operator()(std::exception_ptr ep) const {
    if (ep) task_log()->error("{} task failed: {}", st->name, "exception escaped the task wrapper");
    st->done_on_strand = true;
    {
      Pending ready;
      std::lock_guard lk(st->mu);
      st->finished = true;
      st->end = st->outcome;
      for (auto& e : st->joiners.take_all()) ready.add(std::move(e.waiter), error_code{});
    }
    st->registry->remove(st->id);
    // The signal (inside the state) holds the cancellation state the spawn
    // machinery still uses until it has returned from this call: keep the
    // state alive until then.
    asio::post(st->strand, [keep = st] {});
  }
};

asio::awaitable<TaskEnd> join_task(std::shared_ptr<TaskState> st) {
  if (!st) co_return TaskEnd::completed;
  {
    std::lock_guard lk(st->mu);
    if (st->finished) co_return st->end;
  }
  auto parked = park<WakeSig>([st](auto handler) {
    Waiter<WakeSig> w(std::move(handler));
    Pending ready;
    std::lock_guard lk(st->mu);
    if (st->finished) {
      ready.add(std::move(w), error_code{});
      return;
    }
    auto slot = w.slot();
    auto id = st->joiners.push(std::move(w));
    on_cancel(slot, st, &TaskState::cancel_waiter, id);
  });
  co_await std::move(parked);
  std::lock_guard lk(st->mu);
  co_return st->end;
}

}  // namespace

Task spawn_impl(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> (*run)(void*),
                std::shared_ptr<void> fn, bool beside) {
  auto base = base_executor(ex);
  auto st = std::make_shared<TaskState>();
  st->name = std::move(name);
  st->ctx = &asio::query(base, asio::execution::context);
  auto& registry = asio::use_service<TaskRegistry>(*st->ctx);
  st->registry = &registry;
  if (registry.one_runner.load(std::memory_order_relaxed)) {
    st->strand = base;  // one thread runs everything in order: a strand would only add a hop
  } else if (beside && !(ex == base)) {
    st->strand = ex;  // the spawner's own strand
  } else {
    st->strand = asio::make_strand(base);
  }
  registry.add(st);
  asio::co_spawn(st->strand, task_main(st, run, std::move(fn)),
                 asio::bind_cancellation_slot(st->signal.slot(), TaskDone{st}));
  return Task(st);
}

std::size_t abort_all_tasks(asio::execution_context& ctx) {
  auto tasks = asio::use_service<TaskRegistry>(ctx).snapshot();
  for (auto& st : tasks) Task(st).abort();
  return tasks.size();
}

void set_one_runner(asio::execution_context& ctx, bool one) {
  asio::use_service<TaskRegistry>(ctx).one_runner.store(one, std::memory_order_relaxed);
}

std::size_t live_tasks(asio::execution_context& ctx) { return asio::use_service<TaskRegistry>(ctx).size(); }

bool wait_tasks_finished(asio::execution_context& ctx, std::chrono::steady_clock::time_point deadline) {
  return asio::use_service<TaskRegistry>(ctx).wait_empty(deadline);
}

}  // namespace detail

Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name) {
  auto holder = std::make_shared<asio::awaitable<void>>(std::move(body));
  return detail::spawn_impl(
      ex, std::move(name), [](void* p) { return std::move(*static_cast<asio::awaitable<void>*>(p)); },
      std::move(holder));
}

void Task::abort() const {
  if (!st_) return;
  // Posted under the lock: while the task has not finished (which is marked
  // under the same lock) it holds its context busy, so the context outlives
  // the post also when another thread aborts the task as it ends.
  std::lock_guard lk(st_->mu);
  if (st_->finished || st_->context_gone) return;
  st_->abort_requested.store(true);
  asio::post(st_->strand, [st = st_] {
    if (!st->done_on_strand) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->finished;
}

asio::awaitable<TaskEnd> Task::join() const { return detail::join_task(st_); }

const std::string& Task::name() const {
  static const std::string none;
  return st_ ? st_->name : none;
}

}  // namespace reda_vovu_zira::rt
