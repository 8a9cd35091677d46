// The tasks spawned on one io_context, so the runtime can abort them all on
// shutdown and wait for them to unwind.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>

namespace reda_vovu_zira::rt::detail {

// Aborts every task of `ctx` still running; returns how many.
std::size_t abort_all_tasks(boost::asio::execution_context& ctx);
// Whether one thread alone runs `ctx` (set before the first spawn): its
// tasks then run on the context itself rather than on strands of their own.
void set_one_runner(boost::asio::execution_context& ctx, bool one);
// Tasks of `ctx` not yet finished.
std::size_t live_tasks(boost::asio::execution_context& ctx);
// Waits (without running the context) until no task of `ctx` is live or the
// deadline passes; returns whether none is live.
bool wait_tasks_finished(boost::asio::execution_context& ctx, std::chrono::steady_clock::time_point deadline);

}  // namespace reda_vovu_zira::rt::detail
