// Back-pressure toward an agent: a consumer of the events a connection
// delivers may hold that connection's reader while it cannot take more
// (its frames toward a slow link pile up). A held reader reads nothing more
// from the agent's standard output, so the pipe fills and the agent waits
// to write; it reads again once every hold on it is released.
//
// The reader of the connection whose frame is being handled on the calling
// thread is the one held: events reach their consumers synchronously from
// the reader, so the consumer needs no handle on the connection.
#pragma once

#include <memory>

namespace reda_vovu_zira::acp::proto {

namespace detail {
struct ReadGate;
}

// One hold on a connection's reader; released when reset or destroyed.
// Movable, not copyable. An empty hold holds nothing.
class ReadHold {
 public:
  ReadHold() = default;
  ReadHold(ReadHold&& other) noexcept = default;
  ReadHold& operator=(ReadHold&& other) noexcept;
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  ~ReadHold();

  [[nodiscard]] explicit operator bool() const noexcept { return gate_ != nullptr; }
  void reset() noexcept;

 private:
  friend ReadHold hold_reader();
  explicit ReadHold(std::shared_ptr<detail::ReadGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<detail::ReadGate> gate_;
};

// Holds the reader that is delivering a frame on this thread now; an empty
// hold when the caller is not inside a connection's frame handling.
[[nodiscard]] ReadHold hold_reader();

}  // namespace reda_vovu_zira::acp::proto
