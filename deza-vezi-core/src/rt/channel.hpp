// MPSC channels, bounded and unbounded. send waits while a bounded channel is
// full; try_send refuses at once; recv yields std::nullopt once the channel is
// closed (close(), or every sender gone) and drained. Cancellation never loses
// a message or a slot: a cancelled recv leaves the message queued, a cancelled
// send either did not enqueue or reports success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "rt/detail/wait_queue.hpp"

namespace reda_vovu_zira::rt {

namespace asio = boost::asio;

namespace detail {
template <typename T>
struct ChanState;
}

enum class TrySend {
  sent,
  full,    // a bounded channel has no free slot (or senders are already waiting)
  closed,  // closed, or the receiver is gone
};

// Copies count as further senders; the channel closes for the receiver when
// the last one is dropped. Thread-safe.
template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChanState<T>> st);
  ChannelSender(const ChannelSender& o);
  ChannelSender(ChannelSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  ChannelSender& operator=(const ChannelSender& o);
  ChannelSender& operator=(ChannelSender&& o) noexcept;
  ~ChannelSender();

  // Queues `value`, waiting for a free slot on a full bounded channel (FIFO
  // among senders). true once queued; false if the channel is closed (the
  // value is dropped). Cancellable: cancelled while waiting, nothing was queued.
  [[nodiscard]] asio::awaitable<bool> send(T value) const;
  // Queues at once or refuses; `value` is moved from only when sent.
  TrySend try_send(T&& value) const;
  TrySend try_send(const T& value) const;
  // Closes the channel for everyone: sends fail, the receiver drains what is queued.
  void close() const;
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t size() const;  // queued messages

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
};

// Move-only; one coroutine receives at a time. Dropping it closes the channel
// and drops the queued messages.
template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  ChannelReceiver(ChannelReceiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver();

  // The next message; std::nullopt once closed and drained. Cancellable: a
  // cancelled recv takes nothing.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv();
  // The next message if one is queued.
  [[nodiscard]] std::optional<T> try_recv();
  // Refuses further sends; queued messages can still be received.
  void close();
  // Closed (by close() or every sender gone); messages may still be queued.
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t size() const;

 private:
  std::shared_ptr<detail::ChanState<T>> st_;
};

template <typename T>
struct Channel {
  using Sender = ChannelSender<T>;
  using Receiver = ChannelReceiver<T>;
  // A channel holding at most `capacity` messages (at least 1).
  static std::pair<Sender, Receiver> bounded(std::size_t capacity);
  // A channel without a limit; send never waits.
  static std::pair<Sender, Receiver> unbounded();
};

}  // namespace reda_vovu_zira::rt

#include "rt/detail/channel_impl.hpp"
