#include "rt/detail/wait_queue.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace reda_vovu_zira::rt::detail {

namespace {

// Whether the calling thread runs the io_context behind `ex` (known for the
// executors the runtime makes: a context's own, and strands over one).
bool runs_here(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return runs_here(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor().running_in_this_thread();
  return false;
}

}  // namespace

// From a thread that does not run the waiter's context (a blocking-pool
// thread finishing a job), the context counts as busy until this thread is
// done with the waiter's executor: once posted, the completion can end the
// context's last task and let its run() return, and the copies of the
// executor this thread drops after the post (a strand's last copy locks the
// strand service) must not outlive the context.
void Pending::post_one(Item&& item) {
  if (runs_here(item.ex)) {
    asio::post(item.ex, Run{std::move(item.ready)});
    return;
  }
  const asio::any_io_executor busy = asio::prefer(item.ex, asio::execution::outstanding_work.tracked);
  asio::post(item.ex, Run{std::move(item.ready)});
  item.ex = asio::any_io_executor();
}

}  // namespace reda_vovu_zira::rt::detail
