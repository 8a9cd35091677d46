/*
 * Runs one presence connection attempt: parses the URL, builds the token offer, makes the TLS
 * context on first wss use, then resolves, connects over TCP, runs TLS and the WebSocket handshake
 * in turn. A detached watcher shares a Watch with the attempt. On the deadline or the stop signal
 * it records why, cancels the resolver or closes the socket, and so makes the pending step fail.
 * The attempt checks that record after every step, so a cut is reported as a stop or a timeout
 * rather than as the I/O error it caused. On any return, a guard marks the watch done and wakes
 * the watcher so it ends.
 */
#include "ws/client/connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "rt/time.hpp"

namespace reda_vovu_zira::ws::client {

namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kProtocol = "zolt-token";

// Why a watched attempt was cut short.
enum class Cut { none, timed_out, stopped };

// What the attempt and its watcher share; both run on the link task's strand.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  // Stays null until the stream is built, so a cut during resolving only cancels the resolver.
  tcp::socket* socket = nullptr;  // the stream's socket once it exists
  bool done = false;
  Cut cut = Cut::none;
  // Cancelled when the attempt returns; this is the watcher's third branch, which ends it without
  // cutting anything.
  rt::CancelToken finished;

  // Only the first cut counts, and none after the attempt is done, so a late timer cannot close a
  // socket that now belongs to an open link.
  void abandon(Cut why) {
    if (done || cut != Cut::none) return;
    cut = why;
    resolver.cancel();
    if (socket) {
      beast::error_code ec;
      socket->close(ec);
    }
  }
};

// Waits for whichever comes first: the deadline, the stop signal, or the attempt finishing.
asio::awaitable<void> watch_attempt(std::shared_ptr<Watch> w, rt::Clock::time_point deadline, rt::CancelToken stop) {
  auto timer = rt::sleep_until(deadline);
  auto stopped = stop.cancelled();
  auto done = w->finished.cancelled();
  auto r = co_await rt::select(std::move(timer), std::move(stopped), std::move(done));
  if (r.index() == 0) w->abandon(Cut::timed_out);
  if (r.index() == 1) w->abandon(Cut::stopped);
}

// SNI may carry only a host name, so a host that parses as an IPv4 or IPv6 address is sent without
// one.
bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Bytes an HTTP header value may hold: visible ASCII, blank, tab and the
// bytes above 0x7F; control characters and DEL are refused.
bool valid_header_value(std::string_view v) {
  // CR and LF are refused here, so the token cannot end the header line and start another.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Turning off auto-fragmenting keeps each outgoing message in one frame. The decorator copies the
// offer and sets it as the subprotocol header of the upgrade request.
template <class Stream>
void set_up(Stream& ws, const Options& options, const Secret& offer) {
  ws.read_message_max(options.limits.max_incoming_bytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  ws.set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, offer.reveal());
  }));
}

// The WebSocket handshake on a connected (and, for wss, secured) stream.
template <class Stream>
asio::awaitable<std::optional<ConnectError>> handshake(Stream& ws, const Target& t, const Secret& token) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.resource, use_tuple);
  // The offer is not needed any more; drop the decorator that holds it.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec) {
    // A declined upgrade with a real status is classed by that status: 401 gives Rejected{401},
    // while 500 with reason "Internal Server Error" gives the text "HTTP error: 500 Internal
    // Server Error".
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      const auto reason = std::string(res.reason());
      co_return classify_connect_error(res.result_int(), reason.empty()
                                                              ? fmt::format("HTTP error: {}", res.result_int())
                                                              : fmt::format("HTTP error: {} {}", res.result_int(), reason));
    }
    co_return classify_connect_error(0, ec.message());
  }
  // The service must pick a subprotocol, and it may be either the fixed name or the token itself;
  // any other choice fails the attempt.
  auto it = res.find(http::field::sec_websocket_protocol);
  if (it == res.end()) co_return ConnectError(std::string("the service selected no subprotocol"));
  const std::string_view chosen(it->value().data(), it->value().size());
  if (chosen != kProtocol && chosen != token.reveal())
    co_return ConnectError(std::string("the service selected a subprotocol that was not offered"));
  co_return std::nullopt;
}

std::string cut_text(Cut cut, const Options& options) {
  if (cut == Cut::timed_out)
    return fmt::format("connection attempt timed out after {} ms", options.limits.connect.count());
  return "connection attempt abandoned";
}

}  // namespace

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("bad ws url: {}", parsed.error().message());
  const auto& u = *parsed;
  Target t;
  const auto scheme = u.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fail("bad ws url: unsupported scheme '{}'", std::string(scheme));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return fail("bad ws url: no host");
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// The token is checked before it goes into a header value. A token "t" gives the offer
// "zolt-token, t".
Result<Secret> token_offer(const Secret& token) {
  if (!valid_header_value(token.reveal())) return fail("bad token header: failed to parse header value");
  std::string offer;
  offer.reserve(kProtocol.size() + 2 + token.reveal().size());
  offer.append(kProtocol).append(", ").append(token.reveal());
  return Secret(std::move(offer));
}

Result<std::shared_ptr<asio::ssl::context>> tls_context(const Options& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system's certificate store: {}", ec.message());
  if (options.extra_ca_file) {
    ctx->load_verify_file(options.extra_ca_file->string(), ec);
    if (ec) return fail("cannot load the certificate authorities in {}: {}", options.extra_ca_file->string(), ec.message());
  }
  // Peer verification makes the TLS handshake fail when the chain does not lead to a loaded
  // authority.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

asio::awaitable<Attempt> connect(std::string_view url, const Secret& token, const rt::CancelToken& stop,
                                 const Options& options, std::shared_ptr<asio::ssl::context>& tls) {
  Attempt out;
  auto target = parse_target(url);
  if (!target) {
    out.error = ConnectError(target.error());
    co_return out;
  }
  auto offer = token_offer(token);
  if (!offer) {
    out.error = ConnectError(offer.error());
    co_return out;
  }
  const Target& t = *target;
  // The caller keeps the context in `tls`, so later attempts reuse it and do not reload the
  // certificate stores.
  if (t.tls && !tls) {
    auto made = tls_context(options);
    if (!made) {
      out.error = ConnectError(made.error());
      co_return out;
    }
    tls = std::move(*made);
  }

  auto ex = co_await asio::this_coro::executor;
  // The watch is shared because the detached watcher can outlive this frame. Its completion
  // handler ignores whatever the watcher ends with.
  auto watch = std::make_shared<Watch>(ex);
  asio::co_spawn(ex, watch_attempt(watch, rt::Clock::now() + options.limits.connect, stop),
                 [](std::exception_ptr) {});
  // Runs on every return below, including the early ones, so the watcher never waits past the
  // attempt.
  struct Finish {
    Watch& w;
    ~Finish() {
      w.done = true;
      w.finished.cancel();
    }
  } finish{*watch};

  // A recorded cut outranks the step's own error text: a stop sets `stopped` and leaves `error`
  // empty, and a timeout reports the limit in milliseconds.
  auto failed = [&](std::string text) {
    if (watch->cut == Cut::stopped) {
      out.stopped = true;
    } else if (watch->cut == Cut::timed_out) {
      out.error = ConnectError(cut_text(Cut::timed_out, options));
    } else {
      out.error = ConnectError(std::move(text));
    }
  };

  auto [rec, results] = co_await watch->resolver.async_resolve(t.host, t.port, use_tuple);
  // A cut can land after the step has already succeeded, so the cut is checked even when there is
  // no error.
  if (rec || watch->cut != Cut::none) {
    failed(rec ? rec.message() : cut_text(watch->cut, options));
    co_return out;
  }
  if (results.empty()) {
    failed("could not resolve to any address");
    co_return out;
  }

  Link link;
  link.tls = t.tls ? tls : nullptr;
  tcp::socket* socket = nullptr;
  if (t.tls) {
    auto ws = std::make_unique<TlsStream>(ex, *tls);
    // The socket pointer is taken before the stream moves into the link; the heap object does not
    // move, so the pointer stays valid.
    socket = &beast::get_lowest_layer(*ws);
    link.stream = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainStream>(ex);
    socket = &beast::get_lowest_layer(*ws);
    link.stream = std::move(ws);
  }
  // From here on a cut closes the socket, which fails the connect or handshake that is pending.
  watch->socket = socket;

  auto [cec, ep] = co_await asio::async_connect(*socket, results, use_tuple);
  if (cec || watch->cut != Cut::none) {
    failed(cec ? cec.message() : cut_text(watch->cut, options));
    co_return out;
  }

  // Frames are small and answered one by one: no waiting for delayed ACKs.
  beast::error_code nodelay_ec;
  socket->set_option(tcp::no_delay(true), nodelay_ec);

  std::optional<ConnectError> refused;
  if (auto* ps = std::get_if<std::unique_ptr<PlainStream>>(&link.stream)) {
    set_up(**ps, options, *offer);
    refused = co_await handshake(**ps, t, token);
  } else {
    auto& ws = *std::get<std::unique_ptr<TlsStream>>(link.stream);
    auto& tls_stream = ws.next_layer().next_layer();
    // Sets SNI on the OpenSSL handle before the handshake. The verify callback then checks the
    // certificate against the same host.
    if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str());
    tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec || watch->cut != Cut::none) {
      failed(hec ? hec.message() : cut_text(watch->cut, options));
      co_return out;
    }
    set_up(ws, options, *offer);
    refused = co_await handshake(ws, t, token);
  }
  // A cut during the WebSocket handshake is checked before its result, so a stop or a timeout wins
  // over the refusal it may have caused.
  if (watch->cut != Cut::none) {
    failed(cut_text(watch->cut, options));
    co_return out;
  }
  // A refusal goes straight to `error`, while a text failure still goes through `failed`.
  if (refused) {
    if (std::holds_alternative<Rejected>(*refused))
      out.error = std::move(refused);
    else
      failed(std::get<std::string>(std::move(*refused)));
    co_return out;
  }
  out.link = std::move(link);
  co_return out;
}

}  // namespace reda_vovu_zira::ws::client
