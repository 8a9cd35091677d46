#include "acp/proto/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "acp/proto/errors.hpp"
#include "acp/proto/frame_json.hpp"
#include "acp/proto/message.hpp"
#include "acp/proto/read_gate.hpp"
#include "acp/proto/route.hpp"
#include "log.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::proto {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> peer_log() {
  static auto l = log::get("reda_vovu_zira::acp::proto");
  return l;
}

// Everything the connection task owns for its whole life.
struct Connection {
  std::unique_ptr<ByteReader> reader;
  proc::Pipe writer;
  Clock::duration write_timeout;
  std::optional<rt::ChannelReceiver<std::string>> queue;
  Outgoing replies;  // a second sending side, for replies to the agent's requests
  std::shared_ptr<PendingState> pending;
  std::shared_ptr<Incoming> handler;
  // Held by consumers that cannot take more events yet (see read_hold.hpp).
  std::shared_ptr<detail::ReadGate> gate = std::make_shared<detail::ReadGate>();
};

// Ends the connection when the connection task goes, however it goes.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<PendingState> p) : pending_(std::move(p)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() { terminate_with(*pending_, std::string(kProcessEnded)); }

 private:
  std::shared_ptr<PendingState> pending_;
};

// The frames of one read, parsed before any of them is dealt with; dealt
// with in line order.
struct Batch {
  std::vector<Message> messages;

  // Parses one line and keeps what it asks for.
  void take(const Connection& c, std::string_view text) {
    auto parsed = parse_frame(text);
    if (!parsed) {
      // Logged by its length only: the line may carry anything.
      if (c.handler->log_unstructured_output())
        peer_log()->debug("acp: ignoring non-JSON line from agent: {} bytes", text.size());
      return;
    }
    Message msg = classify(*parsed);
    if (msg.kind != Message::Kind::ignored) messages.push_back(std::move(msg));
  }
};

// Deals with the frames of one read in line order: requests are routed,
// responses complete their requests, and every run of notifications with
// nothing else between them goes to the handler in one call.
void deliver(Connection& c, const asio::any_io_executor& ex, const rt::Semaphore& permits, Batch& batch) {
  auto& messages = batch.messages;
  if (messages.empty()) return;
  const detail::Delivering delivering(c.gate);
  for (std::size_t i = 0; i < messages.size();) {
    Message& msg = messages[i];
    if (msg.kind == Message::Kind::notification) {
      std::size_t end = i + 1;
      while (end < messages.size() && messages[end].kind == Message::Kind::notification) ++end;
      c.handler->notify_run(std::span<Message>(messages.data() + i, end - i));
      i = end;
      continue;
    }
    if (msg.kind == Message::Kind::request) {
      route(ex, std::move(msg.id), std::move(msg.method), std::move(msg.params), c.handler, permits, c.replies,
            c.pending);
    } else {
      complete(*c.pending, msg.response_to, std::move(msg.reply));
    }
    ++i;
  }
  messages.clear();
}

asio::awaitable<void> read_loop(Connection& c) {
  auto ex = co_await asio::this_coro::executor;
  const auto& limits = c.pending->limits;
  rt::Semaphore permits(limits.callback_permits);
  std::vector<char> buf(limits.read_buffer_bytes);
  std::string line;
  Batch batch;
  for (;;) {
    // A held reader leaves the agent's output in the pipe until released.
    if (c.gate->holds.load(std::memory_order_acquire) > 0) co_await c.gate->open();
    auto n = co_await c.reader->read_some(std::span<char>(buf));
    if (!n.ok()) {
      terminate_with(*c.pending, "ACP read failed: " + n.error());
      co_return;
    }
    if (*n == 0) {
      if (!line.empty()) batch.take(c, line);
      deliver(c, ex, permits, batch);
      co_return;
    }
    // Every whole line of this read; the rest waits in `line` for the next.
    std::size_t head = 0;
    const std::size_t tail = *n;
    while (head < tail) {
      const char* start = buf.data() + head;
      const auto held = tail - head;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', held));
      const std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) : held;
      if (line.size() + chunk > limits.max_frame_bytes) {
        // What came before the oversized line is still dealt with.
        deliver(c, ex, permits, batch);
        terminate_with(*c.pending, "ACP incoming frame size limit exceeded");
        co_return;
      }
      if (!nl) {
        line.append(start, chunk);
        break;
      }
      head += chunk + 1;
      if (line.empty()) {
        batch.take(c, std::string_view(start, chunk));
      } else {
        line.append(start, chunk);
        batch.take(c, line);
        line.clear();
        if (line.capacity() > 4 * limits.read_buffer_bytes) line = std::string();
      }
    }
    deliver(c, ex, permits, batch);
  }
}

// Writes one frame and its line feed before the deadline. Most frames fit
// into the pipe at once and go out with one system call, without a timer.
asio::awaitable<std::optional<std::string>> write_frame(Connection& c, const std::string& frame) {
  static const char kLineFeed = '\n';
  const std::size_t total = frame.size() + 1;
  boost::system::error_code ec;
  std::size_t done = c.writer.write_some(
      std::array<asio::const_buffer, 2>{asio::buffer(frame), asio::buffer(&kLineFeed, 1)}, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (ec) co_return "ACP write failed: " + ec.message();
  if (done >= total) co_return std::nullopt;

  std::array<asio::const_buffer, 2> rest{asio::buffer(frame) + done, asio::buffer(&kLineFeed, 1)};
  if (done >= frame.size()) rest = {asio::const_buffer(), asio::buffer(&kLineFeed, 1) + (done - frame.size())};
  auto write_rest = [&c, &rest]() -> asio::awaitable<boost::system::error_code> {
    auto [wec, n] = co_await asio::async_write(c.writer, rest, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return wec;
  };
  const auto now = Clock::now();
  boost::system::error_code wec;
  if (c.write_timeout >= Clock::time_point::max() - now) {
    wec = co_await write_rest();
  } else {
    auto r = co_await rt::select(write_rest(), rt::sleep_until(now + c.write_timeout));
    if (r.index() == 1) co_return std::string("ACP write timeout");
    wec = std::get<0>(r);
  }
  if (wec == asio::error::operation_aborted) throw boost::system::system_error(wec);
  if (wec) co_return "ACP write failed: " + wec.message();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> write_loop(Connection& c) {
  boost::system::error_code ec;
  c.writer.non_blocking(true, ec);
  if (ec) co_return "ACP write failed: " + ec.message();
  for (;;) {
    auto frame = co_await c.queue->recv();
    if (!frame) co_return std::nullopt;
    // (The write is awaited in a statement of its own, then its result
    // looked at.)
    auto err = co_await write_frame(c, *frame);
    if (err) co_return err;
  }
}

asio::awaitable<Result<json::Json>> receive_json(Result<Response> r) {
  if (!r.ok()) co_return std::move(r).take_error();
  co_return co_await r->receive();
}

// The deadline answers the request itself, as a late response would: the
// expiry text goes into the request's reply slot unless the response took it
// first (both under the table's lock), so one wait serves both and no second
// coroutine races it.
asio::awaitable<Result<json::Json>> receive_within(const std::shared_ptr<PendingState>& pending, Result<Response> r,
                                                   Clock::time_point deadline, std::string expiry_text) {
  if (!r.ok()) co_return std::move(r).take_error();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([pending, id = r->id(), text = std::move(expiry_text)](const boost::system::error_code& ec) mutable {
    if (!ec) complete(*pending, id, fail(std::move(text)));
  });
  co_return co_await r->receive();
}

}  // namespace

std::shared_ptr<Peer> Peer::with_write_timeout(std::unique_ptr<ByteReader> output, proc::Pipe input,
                                               std::shared_ptr<Incoming> handler, Clock::duration write_timeout,
                                               Limits limits) {
  auto ex = input.get_executor();
  auto [tx, rx] = rt::Channel<std::string>::bounded(limits.queue_frames);
  auto pending = std::make_shared<PendingState>(limits);
  auto conn = std::make_shared<Connection>(Connection{std::move(output), std::move(input), write_timeout,
                                                      std::move(rx), tx, pending, std::move(handler)});
  auto task = rt::spawn(
      ex,
      [conn]() -> asio::awaitable<void> {
        ConnectionGuard guard(conn->pending);
        auto ended = conn->pending->ended_signal;
        auto first = co_await rt::select(ended.cancelled(), write_loop(*conn), read_loop(*conn));
        std::optional<std::string> write_error;
        if (first.index() == 1) write_error = std::get<1>(std::move(first));
        // Let go of the agent's streams (it sees its input closed) and of
        // the frames still queued.
        conn->reader.reset();
        boost::system::error_code ec;
        conn->writer.close(ec);
        conn->queue.reset();
        if (write_error) terminate_with(*conn->pending, std::move(*write_error));
      },
      "acp connection");
  return std::shared_ptr<Peer>(new Peer(std::move(tx), std::move(pending), std::move(task)));
}

Peer::~Peer() { close(); }

Result<Response> Peer::begin_request(std::string_view method, json::Json params) {
  const std::int64_t id = next_id_.fetch_add(1);
  auto [slot, reply] = rt::oneshot<Reply>();
  {
    std::lock_guard lk(pending_->mu);
    if (pending_->ended) return reda_vovu_zira::fail(pending_->failure.value_or(std::string(kProcessEnded)));
    if (pending_->requests.size() >= pending_->limits.max_pending_requests)
      return reda_vovu_zira::fail("ACP request capacity exceeded");
    pending_->requests.emplace(id, std::move(slot));
  }
  RequestGuard guard(pending_, id);
  std::string frame = R"({"jsonrpc":"2.0","id":)";
  frame += std::to_string(id);
  frame += R"(,"method":)";
  frame += json::compact(json::Json(method));
  frame += R"(,"params":)";
  frame += json::compact(params);
  frame += '}';
  auto queued = enqueue(outgoing_, *pending_, std::move(frame));
  if (!queued.ok()) return std::move(queued).take_error();
  return Response(std::string(method), std::move(guard), std::move(reply));
}

asio::awaitable<Result<json::Json>> Peer::request(std::string_view method, json::Json params) {
  return receive_json(begin_request(method, std::move(params)));
}

asio::awaitable<Result<json::Json>> Peer::request_within(std::string_view method, json::Json params,
                                                         Clock::duration limit, std::string expiry_text) {
  const auto deadline = Clock::now() + limit;
  return receive_within(pending_, begin_request(method, std::move(params)), deadline, std::move(expiry_text));
}

Status Peer::notify(std::string_view method, json::Json params) {
  {
    std::lock_guard lk(pending_->mu);
    if (pending_->failure) return reda_vovu_zira::fail(*pending_->failure);
  }
  std::string frame = R"({"jsonrpc":"2.0","method":)";
  frame += json::compact(json::Json(method));
  frame += R"(,"params":)";
  frame += json::compact(params);
  frame += '}';
  return enqueue(outgoing_, *pending_, std::move(frame));
}

std::optional<std::string> Peer::failure() const {
  std::lock_guard lk(pending_->mu);
  return pending_->failure;
}

bool Peer::ended() const {
  std::lock_guard lk(pending_->mu);
  return pending_->ended;
}

void Peer::fail(std::string text) {
  terminate_with(*pending_, std::move(text));
  task_.abort();
}

void Peer::close() { fail(std::string(kProcessEnded)); }

// --- holding the reader (read_hold.hpp) ---
namespace detail {

namespace {
thread_local const std::shared_ptr<ReadGate>* tl_delivering = nullptr;
}  // namespace

void ReadGate::hold() {
  holds.fetch_add(1, std::memory_order_acq_rel);
  changes.send_modify([](std::size_t& n) { ++n; });
}

void ReadGate::release() {
  holds.fetch_sub(1, std::memory_order_acq_rel);
  changes.send_modify([](std::size_t& n) { --n; });
}

boost::asio::awaitable<void> ReadGate::open() {
  // (Each co_await is a statement of its own, never part of a loop's
  // condition.)
  bool waiting = holds.load(std::memory_order_acquire) > 0;
  while (waiting) {
    if (seen.borrow_and_update() == 0) break;
    const bool changed = co_await seen.changed();
    waiting = changed && holds.load(std::memory_order_acquire) > 0;
  }
}

Delivering::Delivering(const std::shared_ptr<ReadGate>& gate) noexcept : previous_(tl_delivering) {
  tl_delivering = &gate;
}
Delivering::~Delivering() { tl_delivering = previous_; }

}  // namespace detail

ReadHold& ReadHold::operator=(ReadHold&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

ReadHold::~ReadHold() { reset(); }

void ReadHold::reset() noexcept {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release();
}

ReadHold hold_reader() {
  const auto* gate = detail::tl_delivering;
  if (gate == nullptr || !*gate) return {};
  (*gate)->hold();
  return ReadHold(*gate);
}

}  // namespace reda_vovu_zira::acp::proto
