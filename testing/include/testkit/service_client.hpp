// A bare WebSocket and HTTP client for tests that talk to the local test
// service (or to anything on loopback) without the node: each operation runs
// on the client's own thread and is bounded by a time limit, after which the
// socket is closed.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/service.hpp"

namespace testkit {

struct WsClientOptions {
  bool tls = false;
  // The Sec-WebSocket-Protocol value; none sends no such header.
  std::optional<std::string> protocols = std::string("zolt-token, test-token");
  std::string target = "/ws";
  std::string host = "127.0.0.1";     // Host header and the name the TLS certificate must carry
  std::optional<std::string> ca_pem;  // TLS: the CA to trust; none: the system's default paths
  std::size_t read_max = std::size_t{64} << 20;
  // Above 0: messages are sent split into frames of about this many bytes.
  std::size_t fragment_bytes = 0;
  std::chrono::milliseconds limit{10000};  // bound of each operation
  // Bound of the close handshake that follows a failed read (none: wait for it).
  std::optional<std::chrono::milliseconds> close_limit;
};

struct WsOpened {
  boost::system::error_code ec;
  unsigned status = 0;                  // HTTP status of the handshake answer
  std::optional<std::string> protocol;  // the subprotocol the answer selected
};

struct WsMessage {
  boost::system::error_code ec;
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  WsOpened open();  // TCP, TLS when asked, then the WebSocket handshake
  boost::system::error_code send_text(std::string text);
  boost::system::error_code send_binary(std::string bytes);
  boost::system::error_code ping(std::string payload = {});
  // Reads one message (zero limit: the options' limit). Pings the peer sends
  // are answered automatically and listed in pings().
  WsMessage read(std::chrono::milliseconds limit = std::chrono::milliseconds{0});
  boost::system::error_code close(std::uint16_t code, std::string reason = {});
  // The peer's close frame, once a read ended with websocket::error::closed.
  std::uint16_t close_code() const;
  std::string close_reason() const;
  std::vector<std::string> pings() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpCall {
  std::string method = "GET";
  std::string target;
  std::string body;  // sent with the JSON content type when not empty
  Headers headers;
};

struct HttpAnswer {
  boost::system::error_code ec;
  unsigned status = 0;
  std::string body;
  Headers headers;
};

// Sends plain HTTP/1.1 requests in order over one kept-alive connection to
// 127.0.0.1:port; stops at the first failure.
std::vector<HttpAnswer> http_exchange(std::uint16_t port, std::vector<HttpCall> calls,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds{10000});

}  // namespace testkit
