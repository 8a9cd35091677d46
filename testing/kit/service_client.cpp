// The bare WebSocket and HTTP client of the test kit, on Boost.Beast.
#include "testkit/service_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>
#include <type_traits>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this completion token, co_await yields the error code as a tuple element instead of
// throwing, so each step checks it explicitly.
constexpr auto client_tuple = asio::as_tuple(asio::use_awaitable);

// A thread with an io_context that runs coroutines to completion within a bound.
class Runner {
 public:
  // Members are declared in the order ioc_, guard_, thread_, so the thread starts only after the
  // context and work guard exist; the guard keeps run() from returning while no work is pending.
  Runner() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Runner() {
    guard_.reset();
    // Dropping the guard and then stopping the context makes run() return even with operations
    // still pending, so join cannot hang.
    ioc_.stop();
    thread_.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  asio::io_context& ioc() { return ioc_; }

  // Runs `task`; when it has not finished within `limit`, calls `on_timeout`
  // on the runner's thread (which closes the socket) and waits for the task.
  template <class T, class OnTimeout>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit, OnTimeout on_timeout) {
    // use_future makes fut.get() rethrow any exception that escapes the coroutine.
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      asio::post(ioc_, on_timeout);
      // After a timeout, closing the socket makes the pending operation finish with an error, and
      // this second wait has no bound, so a call can take somewhat longer than `limit`.
      fut.wait();
    }
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual WsOpened open() = 0;
  virtual boost::system::error_code write(bool text, std::string data) = 0;
  virtual boost::system::error_code ping(std::string payload) = 0;
  virtual WsMessage read(std::chrono::milliseconds limit) = 0;
  virtual boost::system::error_code close(std::uint16_t code, std::string reason) = 0;
  virtual websocket::close_reason reason() const = 0;
  // Ping payloads received from the peer, appended by the control callback set in open().
  std::vector<std::string> pings;
};

namespace {

// Tls chooses the stream type at compile time: an ssl_stream over tcp_stream, or a plain
// tcp_stream.
template <bool Tls>
class ClientImpl final : public WsClient::Impl {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  ClientImpl(std::uint16_t port, WsClientOptions opts)
      : port_(port), opts_(std::move(opts)), tls_ctx_(ssl::context::tls_client) {
    if constexpr (Tls) {
      // A supplied CA PEM is added to the context's trust store; otherwise the system default
      // paths are used. verify_peer makes the handshake fail on an unverified chain.
      if (opts_.ca_pem) tls_ctx_.add_certificate_authority(asio::buffer(*opts_.ca_pem));
      else tls_ctx_.set_default_verify_paths();
      tls_ctx_.set_verify_mode(ssl::verify_peer);
      // The stream is emplaced in the body because it needs the runner's io_context and the
      // configured TLS context first.
      ws_.emplace(runner_.ioc(), tls_ctx_);
    } else {
      ws_.emplace(runner_.ioc());
    }
  }

  ~ClientImpl() override {
    // Sockets belong to the runner's thread; close there, then let the runner go.
    run(
        [this]() -> asio::awaitable<bool> {
          close_socket();
          co_return true;
        }(),
        opts_.limit);
  }

  WsOpened open() override {
    return run([this]() -> asio::awaitable<WsOpened> {
      WsOpened out;
      auto& tcp_layer = beast::get_lowest_layer(*ws_);
      auto [cec] =
          co_await tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), client_tuple);
      if (cec) {
        out.ec = cec;
        co_return out;
      }
      if constexpr (Tls) {
        auto& stream = ws_->next_layer();
        // Sets SNI and checks the certificate against the same host name, so a certificate for
        // another name fails the handshake.
        SSL_set_tlsext_host_name(stream.native_handle(), opts_.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(opts_.host));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, client_tuple);
        if (hec) {
          out.ec = hec;
          co_return out;
        }
      }
      // Incoming messages larger than read_max make the read fail.
      ws_->read_message_max(opts_.read_max);
      if (opts_.fragment_bytes > 0) {
        // With auto-fragment on, outgoing messages are split into frames sized by this write
        // buffer.
        ws_->auto_fragment(true);
        ws_->write_buffer_bytes(opts_.fragment_bytes);
      }
      if (opts_.close_limit)
        ws_->set_option(websocket::stream_base::timeout{*opts_.close_limit, websocket::stream_base::none(), false});
      ws_->set_option(websocket::stream_base::decorator([p = opts_.protocols](websocket::request_type& req) {
        // Sec-WebSocket-Protocol is sent only when protocols is set.
        if (p) req.set(http::field::sec_websocket_protocol, *p);
      }));
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        // Beast invokes this during reads, so pings are recorded only while a read is in progress.
        if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
      });
      websocket::response_type res;
      auto [ec] =
          co_await ws_->async_handshake(res, opts_.host + ":" + std::to_string(port_), opts_.target, client_tuple);
      out.ec = ec;
      // Status is taken even when the handshake failed, letting tests see a rejected upgrade's
      // HTTP status.
      out.status = res.result_int();
      if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end())
        out.protocol = std::string(it->value());
      co_return out;
    }());
  }

  boost::system::error_code write(bool text, std::string data) override {
    return run([this, text, &data]() -> asio::awaitable<boost::system::error_code> {
      // Sets the message type, text or binary, for this write.
      ws_->text(text);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(data), client_tuple);
      co_return ec;
    }());
  }

  boost::system::error_code ping(std::string payload) override {
    return run([this, &payload]() -> asio::awaitable<boost::system::error_code> {
      websocket::ping_data data;
      // Payloads longer than a ping frame's capacity are truncated, not rejected.
      data.assign(payload.data(), std::min(payload.size(), data.max_size()));
      auto [ec] = co_await ws_->async_ping(data, client_tuple);
      co_return ec;
    }());
  }

  WsMessage read(std::chrono::milliseconds limit) override {
    return run(
        [this]() -> asio::awaitable<WsMessage> {
          WsMessage m;
          // A fresh buffer per call, and async_read gathers every frame of one message into it.
          beast::flat_buffer buf;
          auto [ec, n] = co_await ws_->async_read(buf, client_tuple);
          m.ec = ec;
          m.text = ws_->got_text();
          m.data = beast::buffers_to_string(buf.data());
          co_return m;
        }(),
        limit);
  }

  boost::system::error_code close(std::uint16_t code, std::string reason) override {
    return run([this, code, &reason]() -> asio::awaitable<boost::system::error_code> {
      websocket::close_reason cr;
      cr.code = code;
      // The close reason is truncated to the capacity of close_reason::reason.
      cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
      auto [ec] = co_await ws_->async_close(cr, client_tuple);
      co_return ec;
    }());
  }

  // Reports the close frame received from the peer.
  websocket::close_reason reason() const override { return ws_->reason(); }

 private:
  void close_socket() {
    beast::error_code ec;
    // The error_code overload keeps a repeated or failed close from throwing, which matters in the
    // destructor.
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  // The lambdas passed in live until the end of the caller's full
  // expression, which outlasts the coroutine: run() waits for it.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::milliseconds{0}) {
    // A limit of zero falls back to opts_.limit; on timeout the socket is closed on the runner's
    // thread.
    return runner_.run(std::move(task), limit.count() > 0 ? limit : opts_.limit, [this] { close_socket(); });
  }

  std::uint16_t port_;
  WsClientOptions opts_;
  ssl::context tls_ctx_;
  Runner runner_;
  // Destroyed before runner_ by reverse declaration order, after the destructor has already closed
  // the socket on the runner's thread.
  std::optional<websocket::stream<Next>> ws_;
};

}  // namespace

WsClient::WsClient(std::uint16_t port, WsClientOptions options) {
  // options.tls picks which instantiation is created at runtime.
  if (options.tls) impl_ = std::make_unique<ClientImpl<true>>(port, std::move(options));
  else impl_ = std::make_unique<ClientImpl<false>>(port, std::move(options));
}
WsClient::~WsClient() = default;

WsOpened WsClient::open() { return impl_->open(); }
boost::system::error_code WsClient::send_text(std::string text) { return impl_->write(true, std::move(text)); }
boost::system::error_code WsClient::send_binary(std::string bytes) { return impl_->write(false, std::move(bytes)); }
boost::system::error_code WsClient::ping(std::string payload) { return impl_->ping(std::move(payload)); }
WsMessage WsClient::read(std::chrono::milliseconds limit) { return impl_->read(limit); }
boost::system::error_code WsClient::close(std::uint16_t code, std::string reason) {
  return impl_->close(code, std::move(reason));
}
std::uint16_t WsClient::close_code() const { return impl_->reason().code; }
std::string WsClient::close_reason() const {
  const auto r = impl_->reason();
  return std::string(r.reason.data(), r.reason.size());
}
// Returns a copy of the payloads recorded so far.
std::vector<std::string> WsClient::pings() const { return impl_->pings; }

std::vector<HttpAnswer> http_exchange(std::uint16_t port, std::vector<HttpCall> calls,
                                      std::chrono::milliseconds limit) {
  // Every call goes over one TCP connection, in order. The exchange stops at the first write or
  // read error, so there may be fewer answers than calls. A failed connect yields a single answer
  // holding only its error.
  Runner runner;
  tcp::socket sock(runner.ioc());
  auto task = [&]() -> asio::awaitable<std::vector<HttpAnswer>> {
    std::vector<HttpAnswer> out;
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), client_tuple);
    if (cec) {
      out.push_back(HttpAnswer{cec});
      co_return out;
    }
    // Shared across responses, so bytes read past one response stay in the buffer and are parsed
    // as the start of the next.
    beast::flat_buffer buf;
    for (auto& call : calls) {
      http::request<http::string_body> req;
      req.method_string(call.method);
      req.target(call.target);
      // HTTP/1.1, so the connection stays open between calls by default.
      req.version(11);
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      if (!call.body.empty()) req.set(http::field::content_type, "application/json");
      // set() replaces existing fields, so a caller-supplied Content-Type or Host overrides the
      // defaults above.
      for (const auto& h : call.headers) req.set(h.name, h.value);
      req.body() = call.body;
      // Sets Content-Length from the body, or omits it when the body is empty.
      req.prepare_payload();
      HttpAnswer a;
      auto [wec, wn] = co_await http::async_write(sock, req, client_tuple);
      if (wec) {
        a.ec = wec;
        out.push_back(a);
        co_return out;
      }
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(sock, buf, res, client_tuple);
      a.ec = rec;
      a.status = res.result_int();
      a.body = res.body();
      for (const auto& f : res) a.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
      out.push_back(a);
      if (rec) co_return out;
    }
    co_return out;
  };
  // `limit` bounds the whole exchange, not each call; on timeout, closing the socket fails
  // whichever operation is pending.
  auto answers = runner.run(task(), limit, [&] {
    beast::error_code ec;
    sock.close(ec);
  });
  // Close on the runner's thread before it goes.
  runner.run(
      [&]() -> asio::awaitable<bool> {
        beast::error_code ec;
        sock.close(ec);
        co_return true;
      }(),
      limit, [] {});
  return answers;
}

}  // namespace testkit
