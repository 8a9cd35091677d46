// The layer under the presence link's WebSocket stream that lets the writer
// put a run of messages on the wire in one write. While it holds, whatever
// the WebSocket layer writes (whole frames, including the control frames it
// answers on its own) is kept in order in memory and reported written at
// once; the first write made while it no longer holds sends the kept bytes
// and its own in one write. Reads pass straight through. Only the link's
// units include this header (it is Asio and Beast heavy).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace reda_vovu_zira::ws::client {

template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Starts or ends holding. Ending it sends nothing by itself: the next write
  // carries what was kept, so the writer ends holding before its last write.
  void hold(bool on) noexcept { holding_ = on; }
  [[nodiscard]] bool holding() const noexcept { return holding_; }
  // Bytes kept and not yet sent.
  [[nodiscard]] std::size_t kept() const noexcept { return kept_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!holding_ && kept_.empty()) return next_.async_write_some(buffers, std::forward<Token>(token));
    const std::size_t n = boost::asio::buffer_size(buffers);
    const std::size_t at = kept_.size();
    kept_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, n), buffers);
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        WriteOp{this, n, holding_}, token, next_);
  }

 private:
  // Reports a kept write done (posted, never inline), or sends everything
  // kept, the caller's bytes last, and then reports the caller's bytes.
  struct WriteOp {
    BatchingStream* s;
    std::size_t n;
    bool keep;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
      if (step == 0) {
        step = keep ? 1 : 2;
        if (keep)
          boost::asio::post(s->next_.get_executor(), std::move(self));
        else
          boost::asio::async_write(s->next_, boost::asio::buffer(s->kept_), std::move(self));
        return;
      }
      if (step == 2) {
        s->kept_.clear();
        if (s->kept_.capacity() > kKeepCapacity) s->kept_.shrink_to_fit();
      }
      self.complete(ec, ec ? 0 : n);
    }
  };

  static constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;  // kept between runs at most

  Next next_;
  bool holding_ = false;
  std::string kept_;
};

// The WebSocket layer closes the connection through the layer below.
template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace reda_vovu_zira::ws::client
