// The outbound queue of one presence connection. Any number of producers on
// any thread offer messages; the connection's writer is the one consumer. The
// queue bounds the frames waiting (64) and the bytes they hold (16 MiB), and a
// single frame may hold at most 8 MiB. An offer that finds no room is refused
// and marks the whole outbox failed, which makes the link reconnect: a stalled
// service costs one reconnect, never unbounded memory or blocked handlers.
// Only send_wait (and blocking_send, for producers on blocking threads) waits
// for room, for a bounded time.
//
// One lock guards the whole queue, and both sides may move a whole run of
// messages under one taking of it: a producer of many messages hands them
// over with blocking_send_all, and the writer takes everything waiting with
// take, so a fast stream costs the lock (and a wake-up) per run, not per
// message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reda_vovu_zira::ws::outbox {

namespace asio = boost::asio;

struct Limits {
  std::size_t max_frames = 64;                        // messages waiting in the queue
  std::size_t budget_bytes = std::size_t{16} << 20;   // bytes of the waiting messages
  std::size_t max_frame_bytes = std::size_t{8} << 20;  // one message, inclusive
  std::chrono::milliseconds wait{30'000};             // bound of send_wait
};

// One WebSocket message. The node queues text messages; its size is the
// payload's length in bytes (an empty one still takes one byte of the budget).
struct Message {
  std::string data;
  bool binary = false;

  static Message text(std::string payload) { return Message{std::move(payload), false}; }
  [[nodiscard]] std::size_t size() const noexcept { return data.size(); }
};

// Buffers of written messages up to this capacity are kept for producers to
// reuse (see Receiver::take); larger ones are freed.
inline constexpr std::size_t kReuseBytes = 2048;

// The answer to an offer. A refusal is final for that message: nobody
// retries, the connection is replaced instead.
enum class Sent { queued, refused };

namespace detail {
struct Shared;
}

// The producers' side. Copies are cheap and share one outbox; callable from
// any thread or task.
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared> st) : st_(std::move(st)) {}

  // Queues `m` or refuses it, never waiting. Refused when the outbox already
  // failed; otherwise a message over the frame limit, a budget that cannot
  // take it or a full (or closed) queue fails the outbox and refuses it.
  Sent send(Message m) const;

  // Waits up to Limits::wait for room in the budget and then in the queue.
  // Refused at once when the outbox failed; a message over the frame limit,
  // the time running out or a closed queue fail the outbox. When the message
  // was queued but the outbox failed meanwhile, it fails again and refuses.
  [[nodiscard]] asio::awaitable<Sent> send_wait(Message m) const;

  // send_wait for one message of a long stream: like blocking_send, it
  // leaves a quarter of the queue's frames and bytes free for the offers
  // that cannot wait (a heartbeat, another handler's answer), so a stream
  // held up by a slow link never makes them fail the outbox.
  [[nodiscard]] asio::awaitable<Sent> stream_wait(Message m) const;
  // stream_wait for a run of messages, queued in order: as many as there is
  // room for go under one lock, and it waits only where the room runs out.
  // Queued when every message was; refused as soon as one is not (the rest
  // then dropped). `run` is left empty with its capacity kept.
  [[nodiscard]] asio::awaitable<Sent> stream_wait_all(std::vector<Message>& run) const;

  // send_wait for a producer on a blocking thread: blocks the calling thread
  // (never call it from a thread that runs the async runtime). It leaves a
  // quarter of the queue's frames and bytes free for the offers that cannot
  // wait, so a long stream cannot crowd out a heartbeat and fail the outbox;
  // once blocked, it is woken when the queue is down to half.
  Sent blocking_send(Message m) const;

  // blocking_send for a run of messages, queued in order: as many as there is
  // room for go under one lock, and the producer waits (as blocking_send
  // does, the wait limit counted once for the whole run) only when the room
  // runs out part way. Queued when every message was queued; refused (and
  // the outbox failed, as blocking_send fails it) as soon as one is not, the
  // rest then dropped. `run` is left empty with its capacity kept. When
  // `reuse` is given, it then receives up to as many buffers as the run held,
  // taken from messages the writer has finished with (empty, their capacity
  // kept), so a producer of many small messages need not allocate each one.
  Sent blocking_send_all(std::vector<Message>& run, std::vector<std::string>* reuse = nullptr) const;

  // Marks the outbox failed and wakes the writer (once; later calls do nothing more).
  void fail() const;
  [[nodiscard]] bool failed() const;

  // Messages and bytes waiting now (the one being written is not counted).
  [[nodiscard]] std::size_t queued_frames() const;
  [[nodiscard]] std::size_t queued_bytes() const;
  [[nodiscard]] const Limits& limits() const;

 private:
  std::shared_ptr<detail::Shared> st_;
};

// The writer's side; exactly one per outbox. Dropping it closes the queue:
// every later offer is refused and fails the outbox.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next message, or none once the outbox failed (queued messages are
  // then dropped). The message's bytes leave the budget the moment it is
  // taken, before it is written. Cancellable: a cancelled call takes nothing.
  [[nodiscard]] asio::awaitable<std::optional<Message>> recv();
  // The next message if one is waiting now (none when the queue is empty or
  // the outbox failed).
  [[nodiscard]] std::optional<Message> try_recv();
  // Replaces the contents of `out` with the waiting messages, oldest first,
  // until their bytes reach `max_bytes` (the message that reaches it
  // included, so at least one), waiting for the first as recv does. The
  // messages `out` held (the last run, written by now) give their buffers
  // back for producers to reuse (a bounded number of small ones). False,
  // taking nothing, once the outbox failed. The bytes taken leave the budget
  // at once, as with recv.
  [[nodiscard]] asio::awaitable<bool> take(std::vector<Message>& out, std::size_t max_bytes);
  // take without waiting: false (and `out` empty) when nothing is waiting or the outbox failed.
  [[nodiscard]] bool try_take(std::vector<Message>& out, std::size_t max_bytes);
  [[nodiscard]] bool failed() const;

 private:
  friend std::pair<Sender, Receiver> make(const asio::any_io_executor& ex, const Limits& limits);
  struct Impl;
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh outbox. `ex` is the executor its producers run on.
std::pair<Sender, Receiver> make(const asio::any_io_executor& ex, const Limits& limits = {});

}  // namespace reda_vovu_zira::ws::outbox
