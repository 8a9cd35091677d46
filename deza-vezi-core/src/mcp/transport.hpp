// Message transports of the MCP client: newline-delimited JSON-RPC over a
// child's standard streams (with the incoming line limit and a confirmed close
// of the child), and the observed wrapper that records whether that close
// succeeded, which means the child process is gone.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "mcp/lines.hpp"
#include "proc/child.hpp"
#include "result.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::mcp {

namespace asio = boost::asio;

struct TransportLimits {
  std::size_t max_line = 16 * 1024 * 1024;            // incoming bytes per line, newline included
  std::chrono::milliseconds close_wait{3'000};         // for the exit after standard input is closed
};

// One conversation with a peer, line by line.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one message (a compact JSON text without newline); fails once the
  // transport is closed or its writing side has failed.
  virtual Status send(std::string message) = 0;
  // The next incoming line (without its newline and carriage return), or
  // nothing once the peer's output ended or failed.
  virtual asio::awaitable<std::optional<std::string>> receive() = 0;
  // The next incoming line when it is already read, without waiting; nothing
  // when receive() would have to wait for it (or the output ended).
  virtual std::optional<std::string> buffered() { return std::nullopt; }
  // Ends the conversation; success means the peer is gone for good.
  virtual asio::awaitable<Status> close() = 0;
};

// The child process transport: writes go to the child's standard input through
// a writer task, reads come from its standard output. close() closes standard
// input, waits for the exit (close_wait), then kills the child and reaps it.
class ChildTransport final : public Transport {
 public:
  ChildTransport(proc::Child child, TransportLimits limits = {});
  ~ChildTransport() override;

  Status send(std::string message) override;
  asio::awaitable<std::optional<std::string>> receive() override;
  std::optional<std::string> buffered() override;
  asio::awaitable<Status> close() override;

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  TransportLimits limits_;
  pid_t pid_ = -1;
  std::optional<proc::Child> child_;
  std::optional<proc::Pipe> out_;
  std::optional<rt::ChannelSender<std::string>> lines_;
  std::shared_ptr<std::atomic<bool>> write_failed_;
  rt::Task writer_;
  LineBuffer incoming_;
};

// Passes everything through to `inner`; a successful close stores true into
// `child_closed`, shared with the generation that owns the server.
class ObservedTransport final : public Transport {
 public:
  ObservedTransport(std::unique_ptr<Transport> inner, std::shared_ptr<std::atomic<bool>> child_closed)
      : inner_(std::move(inner)), child_closed_(std::move(child_closed)) {}

  Status send(std::string message) override { return inner_->send(std::move(message)); }
  asio::awaitable<std::optional<std::string>> receive() override { return inner_->receive(); }
  std::optional<std::string> buffered() override { return inner_->buffered(); }
  asio::awaitable<Status> close() override;

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<std::atomic<bool>> child_closed_;
};

}  // namespace reda_vovu_zira::mcp
