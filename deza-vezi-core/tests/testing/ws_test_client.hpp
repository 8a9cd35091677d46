// A bare WebSocket and HTTP client on Boost.Beast for tests of the local
// test service: every operation runs on the client's own thread and is
// bounded by a time limit, after which the socket is closed.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace dvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes each co_await hand back its error code, and its byte count where there is one, as a tuple
// instead of throwing, so every step below can check for failure and put it in its result.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ClientOptions {
  // The Sec-WebSocket-Protocol value; none sends no such header.
  std::optional<std::string> protocols = std::string("zolt-token, test-token");
  std::string target = "/ws";
  std::string host = "127.0.0.1";     // Host header and the name the TLS certificate must carry
  std::optional<std::string> ca_pem;  // TLS: the CA to trust; none: the system's default paths
  // Bounds one incoming message to 64 << 20 = 67,108,864 bytes; open() applies it with
  // read_message_max.
  std::size_t read_max = std::size_t{64} << 20;
  std::chrono::milliseconds limit = 10s;  // bound of each operation
  // Bound of the close handshake Beast runs after a failed read (none: wait for it).
  std::optional<std::chrono::milliseconds> close_limit;
};

// Result of open(): ec holds the first failing step (connect, TLS handshake or WebSocket upgrade).
// status and protocol are only filled once the upgrade step has run.
struct Opened {
  beast::error_code ec;
  unsigned status = 0;                  // HTTP status of the handshake answer
  std::optional<std::string> protocol;  // the subprotocol the answer selected
};

// Result of read(): data holds whatever the buffer got even when ec is set, and text is taken from
// the stream's got_text().
struct Message {
  beast::error_code ec;
  bool text = false;
  std::string data;
};

// A thread with an io_context that runs coroutines to completion within a bound.
class Runner {
 public:
  // The work guard keeps ioc_.run() from returning while no coroutine is queued, so the thread
  // lives between operations. Declaration order (ioc_, guard_, thread_) makes the context exist
  // before the thread starts.
  Runner() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Runner() {
    // Dropping the guard and stopping the context lets run() return so join() cannot block; work
    // still queued is abandoned.
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

  // Runs `task`; when it does not finish within `limit`, calls `on_timeout`
  // on the runner's thread and waits for the task to notice.
  template <class T, class OnTimeout>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit, OnTimeout on_timeout) {
    // The task runs on the runner's thread while the caller blocks on the future; an exception
    // escaping the coroutine is rethrown by fut.get().
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      // on_timeout is posted so it runs on the same thread as the task and never touches the
      // socket concurrently. The caller then waits with no bound, relying on on_timeout to make
      // the pending operation fail. For example, a read with a 10s limit waits 10s, the socket is
      // closed, and the read completes with an error.
      asio::post(ioc_, on_timeout);
      fut.wait();
    }
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

template <bool Tls>
class Client {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  // tls_ctx_ is built for both variants but only configured and handed to the stream when Tls is
  // true. tls_ctx_ and runner_ are declared before ws_, so both exist when the stream is emplaced.
  Client(std::uint16_t port, ClientOptions opts = {})
      : port_(port), opts_(std::move(opts)), tls_ctx_(ssl::context::tls_client) {
    if constexpr (Tls) {
      if (opts_.ca_pem) tls_ctx_.add_certificate_authority(asio::buffer(*opts_.ca_pem));
      else tls_ctx_.set_default_verify_paths();
      // With verify_peer the handshake fails unless the server's chain checks out against the
      // chosen CA; open() adds the host-name check.
      tls_ctx_.set_verify_mode(ssl::verify_peer);
      ws_.emplace(runner_.ioc(), tls_ctx_);
    } else {
      ws_.emplace(runner_.ioc());
    }
  }
  ~Client() {
    // The socket is closed on the runner's own thread, bounded by opts_.limit. ws_ is then reset
    // explicitly while runner_ is still alive.
    runner_.run(
        [this]() -> asio::awaitable<void> {
          beast::error_code ec;
          beast::get_lowest_layer(*ws_).socket().close(ec);
          co_return;
        }(),
        opts_.limit, [] {});
    ws_.reset();
  }

  Opened open() {
    return run([this]() -> asio::awaitable<Opened> {
      Opened out;
      auto& tcp_layer = beast::get_lowest_layer(*ws_);
      // Always connects to loopback; opts_.host serves only as the Host header and the certificate
      // name.
      auto [cec] = co_await tcp_layer.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_tuple);
      if (cec) {
        out.ec = cec;
        co_return out;
      }
      if constexpr (Tls) {
        auto& stream = ws_->next_layer();
        // Sends the host name as SNI in the TLS ClientHello.
        SSL_set_tlsext_host_name(stream.native_handle(), opts_.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(opts_.host));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) {
          out.ec = hec;
          co_return out;
        }
      }
      ws_->read_message_max(opts_.read_max);
      if (opts_.close_limit)
        ws_->set_option(websocket::stream_base::timeout{*opts_.close_limit, websocket::stream_base::none(), false});
      // p is copied into the decorator, which adds the header to the upgrade request only when a
      // value is set.
      ws_->set_option(websocket::stream_base::decorator([p = opts_.protocols](websocket::request_type& req) {
        if (p) req.set(http::field::sec_websocket_protocol, *p);
      }));
      websocket::response_type res;
      auto [ec] = co_await ws_->async_handshake(res, opts_.host + ":" + std::to_string(port_), opts_.target,
                                                use_tuple);
      out.ec = ec;
      // res is read even when the upgrade fails, so a test can see a refusal status next to the
      // error; it stays 0 if no answer was parsed.
      out.status = res.result_int();
      if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end())
        out.protocol = std::string(it->value());
      co_return out;
    }());
  }

  beast::error_code send_text(std::string text) { return write(true, std::move(text)); }
  beast::error_code send_binary(std::string bytes) { return write(false, std::move(bytes)); }

  beast::error_code ping(std::string payload = {}) {
    return run([this, payload]() -> asio::awaitable<beast::error_code> {
      auto [ec] = co_await ws_->async_ping(websocket::ping_data(payload.c_str()), use_tuple);
      co_return ec;
    }());
  }

  // Reads one message; control frames the peer sends are noted in pings().
  Message read(std::chrono::milliseconds limit = 0ms) {
    // Installed anew on each read. Beast answers pings itself during reads; this only records
    // their payloads, so pings() grows only while a read is pending.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
    });
    return run(
        [this]() -> asio::awaitable<Message> {
          Message m;
          // A fresh buffer on each call, so each Message holds exactly one message.
          beast::flat_buffer buf;
          auto [ec, n] = co_await ws_->async_read(buf, use_tuple);
          m.ec = ec;
          m.text = ws_->got_text();
          m.data = beast::buffers_to_string(buf.data());
          co_return m;
        }(),
        limit);
  }

  beast::error_code close(std::uint16_t code, std::string reason = {}) {
    return run([this, code, reason]() -> asio::awaitable<beast::error_code> {
      websocket::close_reason cr;
      cr.code = code;
      cr.reason = reason.c_str();
      // Sends the close frame with the given code and reason, then waits for the peer's close
      // frame.
      auto [ec] = co_await ws_->async_close(cr, use_tuple);
      co_return ec;
    }());
  }

  // The close frame the peer sent, once a read returned websocket::error::closed.
  websocket::close_reason reason() const { return ws_->reason(); }
  const std::vector<std::string>& pings() const { return pings_; }

 private:
  beast::error_code write(bool text, std::string data) {
    // data is moved into the coroutine so the buffer outlives the suspended write; text() sets the
    // frame type for this write.
    return run([this, text, data = std::move(data)]() -> asio::awaitable<beast::error_code> {
      ws_->text(text);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(data), use_tuple);
      co_return ec;
    }());
  }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 0ms) {
    // A positive limit overrides opts_.limit, and 0 falls back to it. On timeout the TCP socket is
    // closed, so the pending operation fails instead of hanging.
    return runner_.run(std::move(task), limit.count() > 0 ? limit : opts_.limit, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
  }

  std::uint16_t port_;
  ClientOptions opts_;
  ssl::context tls_ctx_;
  Runner runner_;
  // Held in an optional so it is built only after the TLS context is configured, and can be
  // destroyed early in the destructor.
  std::optional<websocket::stream<Next>> ws_;
  // Ping payloads in arrival order; nothing clears them.
  std::vector<std::string> pings_;
};

using PlainClient = Client<false>;
using TlsClient = Client<true>;

struct HttpAnswer {
  beast::error_code ec;
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// Sends plain HTTP requests in order over one kept-alive connection.
inline std::vector<HttpAnswer> http_exchange(std::uint16_t port, std::vector<http::request<http::string_body>> reqs) {
  // The coroutine captures runner and sock by reference; runner.run() blocks until it finishes.
  Runner runner;
  tcp::socket sock(runner.ioc());
  return runner.run(
      [&]() -> asio::awaitable<std::vector<HttpAnswer>> {
        std::vector<HttpAnswer> out;
        auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
        if (cec) {
          // A connect failure yields a single answer holding only the error.
          out.push_back(HttpAnswer{cec});
          co_return out;
        }
        // One buffer serves all responses, so bytes read past one response stay for the next.
        beast::flat_buffer buf;
        for (auto& req : reqs) {
          req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
          // Sets Content-Length from the body size, e.g. 2 for the body "{}".
          req.prepare_payload();
          HttpAnswer a;
          auto [wec, wn] = co_await http::async_write(sock, req, use_tuple);
          if (wec) {
            a.ec = wec;
            out.push_back(a);
            co_return out;
          }
          http::response<http::string_body> res;
          auto [rec, rn] = co_await http::async_read(sock, buf, res, use_tuple);
          a.ec = rec;
          a.status = res.result_int();
          a.body = res.body();
          a.content_type = std::string(res[http::field::content_type]);
          out.push_back(a);
          // The first failed read ends the exchange, so out can be shorter than reqs.
          if (rec) co_return out;
        }
        co_return out;
      }(),
      10s, [&] {
        beast::error_code ec;
        sock.close(ec);
      });
}

inline http::request<http::string_body> http_req(http::verb method, std::string target, std::string body = {}) {
  // Version 11 is HTTP/1.1, where connections stay open by default, which the shared connection
  // needs.
  http::request<http::string_body> req{method, target, 11};
  req.body() = std::move(body);
  // Content-Type is only set when there is a body.
  if (!req.body().empty()) req.set(http::field::content_type, "application/json");
  return req;
}

}  // namespace dvtest
