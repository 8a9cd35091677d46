// The reader's side of ReadHold (acp/proto/read_hold.hpp), for the
// connection's read loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "acp/proto/read_hold.hpp"
#include "rt/watch.hpp"

namespace reda_vovu_zira::acp::proto::detail {

struct ReadGate {
  ReadGate() : ReadGate(rt::watch<std::size_t>(0)) {}
  // The holds alive now; the watch wakes the reader when they change.
  std::atomic<std::size_t> holds{0};
  rt::WatchSender<std::size_t> changes;
  rt::WatchReceiver<std::size_t> seen;

  void hold();
  void release();
  // Returns at once while nothing holds the reader; otherwise when the last
  // hold goes. Cancellable.
  boost::asio::awaitable<void> open();

 private:
  explicit ReadGate(std::pair<rt::WatchSender<std::size_t>, rt::WatchReceiver<std::size_t>> w)
      : changes(std::move(w.first)), seen(std::move(w.second)) {}
};

// Makes `gate` the one hold_reader() finds on this thread while alive.
class Delivering {
 public:
  explicit Delivering(const std::shared_ptr<ReadGate>& gate) noexcept;
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
  ~Delivering();

 private:
  const std::shared_ptr<ReadGate>* previous_;
};

}  // namespace reda_vovu_zira::acp::proto::detail
