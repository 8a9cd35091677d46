// The layer under the presence link's WebSocket stream that owns the
// socket's write side. Everything written goes into one queue and leaves in
// the order it was queued, one socket write at a time: the frames the link
// builds itself (a run of messages, staged and then flushed) and whatever the
// WebSocket layer writes on its own (the handshake, pong answers, closing
// frames). So the WebSocket layer's control frames can never cut into a run.
// A write completes once its bytes are on the socket; the first failure
// fails every write then waiting and every later one. Reads pass straight
// through. It also bounds the WebSocket layer's wait for the service to end
// TCP at the end of a closing handshake. Only the link's units include this
// header (it is Asio and Beast heavy).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace reda_vovu_zira::ws::client {

template <class Next>
class WireStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WireStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ~WireStream() {
    if (closing_) closing_->done = true;  // a bound still armed no longer touches this stream
  }
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The bytes queued and not yet handed to the socket. The link appends
  // whole frames here and then calls async_flush; whatever the WebSocket
  // layer writes meanwhile is queued behind them.
  std::string& staged() noexcept { return out_; }

  // Completes (error) once everything queued so far is on the socket, or
  // with the first write error. Cancelling it cancels the socket write under
  // way, which fails the whole queue: the connection is over by then.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);  // before the handler moves
          this->enqueue(boost::asio::bind_cancellation_slot(slot, Drop<decltype(handler)>{std::move(handler)}), 0);
        },
        token);
  }

  // For a plain TCP socket: hands what is staged straight to the socket when
  // no write is under way or waiting, as far as the socket takes it without
  // waiting. True when nothing is left to flush (the caller need not wait);
  // otherwise the rest (and any error) is left to async_flush. Always false
  // for other layers.
  bool try_flush_now() {
    if constexpr (std::is_same_v<Next, boost::asio::ip::tcp::socket>) {
      if (flying_ || failed_ || !waiters_.empty() || out_.empty() || !next_.is_open()) return false;
      const ssize_t n = ::send(next_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return false;
      const auto sent = static_cast<std::size_t>(n);
      handed_ += sent;
      sent_ += sent;
      out_.erase(0, sent);
      return out_.empty();
    } else {
      return false;
    }
  }

  // Bounds the end of every closing handshake. Once the WebSocket layer has
  // exchanged closing frames with the service, or sent its own after the
  // service broke the protocol, it waits for the service to end TCP (over
  // TLS, to answer close_notify first), for as long as the service keeps
  // the connection open. A service that has not done so within `limit` has
  // the socket closed here (RFC 6455, 7.1.1), and the wait ends as if the
  // service had ended TCP: the operation that was closing then reports why
  // it closed (the service's closing frame, or the protocol error it failed
  // on), not how the socket went. Unbounded until set.
  void bound_closing(std::chrono::steady_clock::duration limit) { closing_limit_ = limit; }

  // The WebSocket layer's teardown, bounded as bound_closing says.
  template <class Handler>
  void async_teardown_bounded(boost::beast::role_type role, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (!closing_limit_) {
      async_teardown(role, next_, std::forward<Handler>(handler));
      return;
    }
    if (closing_) closing_->done = true;  // the WebSocket layer tears a stream down once: that one is over
    auto bound = std::make_shared<Closing>(next_.get_executor());
    closing_ = bound;
    bound->timer.expires_after(*closing_limit_);
    bound->timer.async_wait([this, bound](boost::beast::error_code ec) {
      if (ec || bound->done) return;
      bound->expired = true;
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(next_).close(ignored);
    });
    async_teardown(role, next_, Bounded<std::decay_t<Handler>>{std::forward<Handler>(handler), std::move(bound)});
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket layer's writes: copied into the queue, reported written
  // (all of them) once they are on the socket.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    const std::size_t at = out_.size();
    if (!failed_) {
      out_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(out_.data() + at, n), buffers);
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this, n](auto handler) { this->enqueue(std::move(handler), n); }, token);
  }

 private:
  // A waiting write's handler. Kept in a wrapper of our own: Asio's
  // type-erased handler would take over the handler's cancellation slot.
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(const executor_type& ex, boost::beast::error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct PendingOf final : Pending {
    explicit PendingOf(H handler) : h(std::move(handler)) {}
    // Posted, never run inside the queue's own code.
    void complete(const executor_type& ex, boost::beast::error_code ec, std::size_t n) override {
      boost::asio::post(ex, boost::asio::append(std::move(h), ec, n));
    }
    H h;
  };
  using Handler = std::unique_ptr<Pending>;

  // Adapts a flush's handler to the queue's (error, bytes) completions.
  template <class H>
  struct Drop {
    H h;
    void operator()(boost::beast::error_code ec, std::size_t) { std::move(h)(ec); }
    using executor_type = boost::asio::associated_executor_t<H>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(h); }
  };

  struct Waiter {
    std::uint64_t end;  // queue offset its bytes end at
    std::size_t n;      // what it reports written
    Handler handler;
    boost::asio::cancellation_slot slot;
  };

  template <class H>
  void enqueue(H&& handler, std::size_t n) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Handler pending = std::make_unique<PendingOf<std::decay_t<H>>>(std::forward<H>(handler));
    if (failed_) {
      out_.clear();
      pending->complete(next_.get_executor(), failed_, 0);
      return;
    }
    const std::uint64_t end = handed_ + out_.size();
    if (end <= sent_) {  // nothing of its own to wait for
      pending->complete(next_.get_executor(), {}, n);
      return;
    }
    // Every waiting write has bytes on their way, so a cancelled one only
    // has to stop the socket write under way.
    if (slot.is_connected())
      slot.assign([this](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none) flight_cancel_.emit(boost::asio::cancellation_type::terminal);
      });
    waiters_.push_back(Waiter{end, n, std::move(pending), slot});
    start();
  }

  void start() {
    if (flying_ || out_.empty()) return;
    flight_.swap(out_);
    out_.clear();
    handed_ += flight_.size();
    flying_ = true;
    boost::asio::async_write(next_, boost::asio::buffer(flight_),
                             boost::asio::bind_cancellation_slot(
                                 flight_cancel_.slot(),
                                 [this](boost::beast::error_code ec, std::size_t n) { written(ec, n); }));
  }

  void written(boost::beast::error_code ec, std::size_t n) {
    flying_ = false;
    sent_ += n;
    if (flight_.capacity() > kKeepCapacity) {
      flight_.clear();
      flight_.shrink_to_fit();
    }
    if (ec) {
      failed_ = ec;
      out_.clear();
      out_.shrink_to_fit();
      flight_.shrink_to_fit();
    }
    while (!waiters_.empty() && (failed_ || waiters_.front().end <= sent_)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w.slot.is_connected()) w.slot.clear();
      w.handler->complete(next_.get_executor(), failed_, failed_ ? 0 : w.n);
    }
    start();
  }

  // One bounded teardown: its timer, and whether it ended or the bound passed.
  struct Closing {
    explicit Closing(const executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool done = false;     // the teardown completed (or the stream is gone)
    bool expired = false;  // the bound passed and closed the socket
  };

  // A teardown's handler: once the bound has closed the socket, the
  // teardown completes as if the service had ended TCP. Keeps the
  // handler's executor, cancellation slot and allocator.
  template <class H>
  struct Bounded {
    H h;
    std::shared_ptr<Closing> closing;
    void operator()(boost::beast::error_code ec) {
      closing->done = true;
      closing->timer.cancel();
      if (closing->expired) ec = boost::asio::error::eof;
      std::move(h)(ec);
    }
    using executor_type = boost::asio::associated_executor_t<H>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(h); }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<H>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(h);
    }
    using allocator_type = boost::asio::associated_allocator_t<H>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(h); }
  };

  static constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;  // kept between runs at most

  Next next_;
  std::string out_;             // queued, not yet handed to the socket
  std::string flight_;          // being written
  bool flying_ = false;
  std::uint64_t handed_ = 0;    // bytes handed to the socket so far
  std::uint64_t sent_ = 0;      // bytes the socket took so far
  boost::beast::error_code failed_;
  std::deque<Waiter> waiters_;  // in queue order
  boost::asio::cancellation_signal flight_cancel_;
  std::optional<std::chrono::steady_clock::duration> closing_limit_;
  std::shared_ptr<Closing> closing_;  // the latest bounded teardown
};

// The WebSocket layer closes the connection through the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WireStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WireStream<Next>& s, Handler&& handler) {
  s.async_teardown_bounded(role, std::forward<Handler>(handler));
}

}  // namespace reda_vovu_zira::ws::client
