// The MCP request table of one presence connection: admits every JSON-RPC
// message of the connection's "mcp" frames (cancellations, duplicate ids, at
// most 32 requests in flight) and runs each admitted request as a task of its
// own that answers on the connection's outbox.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json.hpp"
#include "rt/task.hpp"
#include "ws/client/router.hpp"
#include "ws/ctx.hpp"
#include "ws/mcp_admission.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::mcp_requests {

namespace asio = boost::asio;

class McpRequests final : public client::ConnectionState {
 public:
  explicit McpRequests(asio::any_io_executor ex, Limits limits = {});
  // Aborts every request task (none of them answers) and closes the protected
  // browser session in a task of its own.
  ~McpRequests() override;
  McpRequests(const McpRequests&) = delete;
  McpRequests& operator=(const McpRequests&) = delete;

  // Admits one message. Never waits; the only answer it gives itself is the
  // refusal of a request over the in-flight limit.
  void dispatch(const Ctx& ctx, const outbox::Sender& sender, json::Json message);

  // Request tasks held (running or not yet reaped).
  [[nodiscard]] std::size_t tasks() const { return tasks_.size(); }

 private:
  // A request's task and whether its answer has been handed to the outbox:
  // from then on the request is over (all that is left of its task is the
  // unwinding), so the service may reuse its id or its place at once.
  struct Held {
    rt::Task task;
    std::shared_ptr<std::atomic<bool>> answered;
    [[nodiscard]] bool over() const { return answered->load(std::memory_order_acquire) || task.finished(); }
  };

  void reap();

  asio::any_io_executor ex_;
  Limits limits_;
  std::vector<Held> tasks_;
  std::unordered_map<std::string, Held> handles_;
  // Request tasks that ended since the last reap (counted as their frames
  // go): the table is looked over only then, or when it is full, not on
  // every message of a burst.
  std::shared_ptr<std::atomic<std::size_t>> ended_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Installs the "mcp" route of the frame router: every new connection gets a
// table whose request tasks run on `ex`.
void install(asio::any_io_executor ex, Limits limits = {});

}  // namespace reda_vovu_zira::ws::mcp_requests
