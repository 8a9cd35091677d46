// One started child process of a local MCP server with its client service.
// Every start makes a new generation; a stop ends exactly one. The stop is
// confirmed (the `stopped` signal) only when the service ended normally and
// the transport's close succeeded, which means the child is gone; otherwise it
// stays unconfirmed for good and whoever waits keeps what it holds.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "mcp/client.hpp"
#include "rt/watch.hpp"

namespace reda_vovu_zira::mcp::generation {

class Generation : public std::enable_shared_from_this<Generation> {
 public:
  // Cannot fail. `ex` runs the stop task.
  static std::shared_ptr<Generation> make(asio::any_io_executor ex, RunningService service,
                                          std::shared_ptr<std::atomic<bool>> child_closed);

  // Starts the stop once and returns at once; later calls do nothing.
  void begin_stop();
  // Begins the stop and waits until it is confirmed. No deadline of its own.
  asio::awaitable<void> stop();

  [[nodiscard]] bool stopped() const { return stopped_.borrow(); }
  [[nodiscard]] bool child_closed() const { return child_closed_->load(); }

  // Use make().
  Generation(asio::any_io_executor ex, RunningService service, std::shared_ptr<std::atomic<bool>> child_closed);

 private:
  asio::any_io_executor ex_;
  rt::WatchSender<bool> stopped_;
  std::shared_ptr<std::atomic<bool>> child_closed_;
  std::mutex mu_;
  std::optional<RunningService> service_;
};

}  // namespace reda_vovu_zira::mcp::generation
