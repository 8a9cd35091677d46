// The output gate: keeps ordinary local tool work and a protected browser
// session apart, and bounds the ordinary work in flight. Ordinary operations
// take one of a fixed number of slots and the read side of the process-wide
// lock, both without waiting; a protected browser session holds the write side.
// A queued writer makes every new read attempt fail at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "result.hpp"
#include "rt/oneshot.hpp"
#include "rt/rwlock.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::secrets::output_gate {

namespace asio = boost::asio;

// Operations admitted at once.
inline constexpr std::size_t kSlots = 32;

inline constexpr std::string_view kTooMany = "too many active local MCP operations";
inline constexpr std::string_view kSessionActive = "a protected browser session is active";
inline constexpr std::string_view kStopped = "MCP operation stopped unexpectedly";

// The process-wide lock (created on first use); copies share it. The protected
// browser executor takes its write side.
rt::RwLock gate();

// The read side at once, or "a protected browser session is active" while the
// write side is held or requested.
Result<rt::ReadGuard> ordinary();

// The process-wide operation slots (created on first use); copies share them.
rt::Semaphore slots();

namespace detail {
void log_fault(std::string_view what);

template <typename F>
using op_result_t = typename std::invoke_result_t<F&>::value_type;  // Result<T>
}  // namespace detail

// Runs one ordinary operation under the gate: a slot and the read side, each
// taken in one attempt ("too many active local MCP operations", "a protected
// browser session is active"), then the operation in a task of its own that
// finishes even when the caller stops waiting. The task drops the finished
// operation, gives the slot back and releases the read side, in this order.
// `op` is a callable returning asio::awaitable<Result<T>>; its own result comes
// back unchanged, or "MCP operation stopped unexpectedly" when it threw or its
// task was aborted.
template <typename F>
asio::awaitable<detail::op_result_t<F>> run(F op) {
  using R = detail::op_result_t<F>;
  std::optional<rt::Permit> permit = slots().try_acquire();
  if (!permit) co_return fail(std::string(kTooMany));
  Result<rt::ReadGuard> guard = ordinary();
  if (!guard.ok()) co_return std::move(guard).take_error();

  struct Job {
    rt::ReadGuard guard;
    rt::Permit permit;
    std::optional<F> op;
    rt::OneShotSender<R> done;
  };
  auto [tx, rx] = rt::oneshot<R>();
  auto job = std::make_shared<Job>(Job{std::move(*guard), std::move(*permit), std::optional<F>(std::move(op)), std::move(tx)});
  auto ex = co_await asio::this_coro::executor;
  // The caller only waits for the task: it runs on the caller's strand, so
  // the answer's way back to the caller stays on one thread.
  rt::spawn_beside(
      ex,
      [job]() -> asio::awaitable<void> {
        std::optional<R> result;
        try {
          result.emplace(co_await (*job->op)());
        } catch (const std::exception& e) {
          detail::log_fault(e.what());
        } catch (...) {
          detail::log_fault("unknown exception");
        }
        job->op.reset();
        job->permit.release();
        job->guard.unlock();
        if (result) job->done.send(std::move(*result));
        job->done = rt::OneShotSender<R>();
      },
      "mcp operation");
  std::optional<R> out = co_await rx.recv();
  if (!out) co_return fail(std::string(kStopped));
  co_return std::move(*out);
}

}  // namespace reda_vovu_zira::secrets::output_gate
