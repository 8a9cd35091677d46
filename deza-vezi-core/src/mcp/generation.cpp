/*
 * Stops one server generation at most once. begin_stop takes the service out under the mutex, so a
 * second call finds it empty and returns, and it spawns a task on ex_ that cancels the service.
 * The stopped watch is set to true only when that cancel completed and child_closed_ reads true.
 * stop() subscribes before starting the stop, then waits on the watch.
 */
#include "mcp/generation.hpp"

#include "log.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::mcp::generation {

Generation::Generation(asio::any_io_executor ex, RunningService service, std::shared_ptr<std::atomic<bool>> child_closed)
    : ex_(std::move(ex)), stopped_(rt::watch<bool>(false).first), child_closed_(std::move(child_closed)) {
  service_.emplace(std::move(service));
}

std::shared_ptr<Generation> Generation::make(asio::any_io_executor ex, RunningService service,
                                             std::shared_ptr<std::atomic<bool>> child_closed) {
  return std::make_shared<Generation>(std::move(ex), std::move(service), std::move(child_closed));
}

void Generation::begin_stop() {
  std::lock_guard lk(mu_);
  if (!service_) return;  // a stop is under way or done
  // Moved to the heap and shared with the task, so the service outlives this call and the lock.
  auto service = std::make_shared<RunningService>(std::move(*service_));
  service_.reset();
  auto self = shared_from_this();
  rt::spawn(
      ex_,
      [self, service]() mutable -> asio::awaitable<void> {
        rt::TaskEnd end = co_await service->cancel();
        service.reset();
        if (end == rt::TaskEnd::completed && self->child_closed_->load()) {
          self->stopped_.send(true);
        } else {
          log::get("reda_vovu_zira::mcp::generation")->error("mcp: child cleanup did not complete; output remains excluded");
        }
        self.reset();
      },
      "mcp stop");
}

asio::awaitable<void> Generation::stop() {
  // Subscribing before begin_stop means a confirmation sent in between is still seen by the loop
  // below.
  auto rx = stopped_.subscribe();
  begin_stop();
  while (!rx.borrow_and_update()) {
    if (!co_await rx.changed()) co_return;
  }
}

}  // namespace reda_vovu_zira::mcp::generation
