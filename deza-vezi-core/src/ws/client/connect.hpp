// One connection attempt of the presence client: the handshake request for the
// link's URL with the token offered in the subprotocol header, TCP (and TLS
// with the system's trust store and host-name checks for wss), the WebSocket
// handshake, and the check that the service selected an offered subprotocol.
// The attempt is bounded and ends early when the link's stop signal fires.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"
#include "rt/cancel.hpp"
#include "ws/client/wire.hpp"
#include "ws/client/options.hpp"
#include "ws/client/outcome.hpp"
#include "ws/client/secret.hpp"

namespace reda_vovu_zira::ws::client {

// Completion token of the link's awaited operations: (error, result...) as a tuple, no throw.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::websocket::stream<WireStream<asio::ip::tcp::socket>>;
using TlsStream = beast::websocket::stream<WireStream<beast::ssl_stream<asio::ip::tcp::socket>>>;

// An open presence WebSocket.
struct Link {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
};

// Where a ws:// or wss:// URL points.
struct Target {
  bool tls = false;
  std::string host;         // for resolving and certificate checks (no brackets)
  std::string port;         // given, else 80 (ws) or 443 (wss)
  std::string host_header;  // host and, when given, ":port"
  std::string resource;     // path (at least "/") and "?query" exactly as given
};

// "bad ws url: {}" when the URL is not a ws or wss address with a host.
Result<Target> parse_target(std::string_view url);

// The subprotocol offer "zolt-token, <token>", or "bad token header: failed
// to parse header value" when it cannot travel as an HTTP header value.
Result<Secret> token_offer(const Secret& token);

// The TLS client context: system trust store, plus the extra authorities of
// `options`, peer verification on.
Result<std::shared_ptr<asio::ssl::context>> tls_context(const Options& options);

struct Attempt {
  std::optional<Link> link;           // the open link on success
  std::optional<ConnectError> error;  // why it failed
  bool stopped = false;               // the stop signal ended it
};

// One attempt, bounded by options.limits.connect. `tls` is used for wss (made
// on first need when empty).
asio::awaitable<Attempt> connect(std::string_view url, const Secret& token, const rt::CancelToken& stop,
                                 const Options& options, std::shared_ptr<asio::ssl::context>& tls);

}  // namespace reda_vovu_zira::ws::client
