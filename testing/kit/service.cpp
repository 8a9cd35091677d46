// The local test service: listener, connections (HTTP, WebSocket upgrade,
// frames), records and the blocking API that tests call.
#include "testkit/service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <limits>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testkit/testkit.hpp"
#include "testkit/ws_wire.hpp"
#include "utf8.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = reda_vovu_zira::json;
using tcp = asio::ip::tcp;
using json::Json;

namespace service_detail {

// One entry of a connection's write queue: a step to perform, or a ready-made raw frame, plus an
// optional promise that the writer fulfils with whether it succeeded. This is how act waits for
// steps that run on the service thread.
struct Op {
  Step step;
  std::shared_ptr<std::promise<bool>> done;  // may be empty
  // A frame the fast reader answers with (a pong, a closing frame), written
  // as it is in place of the step.
  std::string raw{};
};

}  // namespace service_detail

using service_detail::Op;

namespace {

// Awaited operations return an (error, results...) tuple instead of throwing, so each failure is
// handled right where it happens as an error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bounds of the service's own waits on a peer.
constexpr std::chrono::seconds kTlsHandshakeLimit{10};
// The idle bound while reading an HTTP request head or body or writing an answer, so a silent
// keep-alive client cannot hold a session open for ever.
constexpr std::chrono::seconds kHttpIdleLimit{60};
// Beast's handshake timeout once a WebSocket is open (which covers the close handshake), and the
// wait for the peer to answer our own close.
constexpr std::chrono::seconds kCloseLimit{5};
// How long stop waits for the I/O thread to wind down before stopping the io_context outright.
constexpr std::chrono::seconds kStopLimit{5};


// A registered handler whose pattern is split once, when route() is called; a segment written
// {name} captures the request's segment at that position.
struct Route {
  std::string method;
  std::vector<std::string> segments;
  HttpHandler handler;
};

// Splits on every '/' and keeps empty segments: "/a/b" gives ["", "a", "b"] and "/a/" gives ["",
// "a", ""]. Patterns and requests are split the same way, so their segment counts line up, and a
// trailing slash makes a different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool match_route(const Route& r, std::string_view method, std::string_view path,
                 std::map<std::string, std::string>& params) {
  // "*" matches any method.
  if (r.method != "*" && r.method != method) return false;
  const auto segs = split_path(path);
  // Routes never match a prefix: "/files/{name}" matches "/files/x" but not "/files/x/y".
  if (segs.size() != r.segments.size()) return false;
  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& want = r.segments[i];
    if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
      // An empty segment never fills a parameter, so "/files/" does not match "/files/{name}".
      if (segs[i].empty()) return false;
      got[want.substr(1, want.size() - 2)] = percent_decode(segs[i]);
    } else if (want != segs[i]) {
      return false;
    }
  }
  // params is written only on a match, so the failed tries in answer_http do not leave stray
  // captures behind.
  params = std::move(got);
  return true;
}

// Strips spaces and tabs from both ends; input that is all blanks gives an empty string.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

template <class Fields>
Headers headers_of(const Fields& fields) {
  Headers out;
  // Copies the fields in wire order, repeated names included, with names spelt as they were sent.
  for (const auto& f : fields) out.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return out;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  // A target without '?' is all path with an empty query, because substr(0, npos) takes the whole
  // string.
  const auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
}

// Two lowercase digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff".
std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Headers as an event shows them: the token and credentials are not printed.
Json headers_event(const Headers& headers) {
  // Header names are compared case-insensitively. For Sec-WebSocket-Protocol everything after the
  // first comma is hidden, because the second offered protocol carries the token: "zolt-token,
  // abc" shows as "zolt-token, <redacted>". Authorization and Cookie lose their whole value.
  Json out = Json::array();
  for (const auto& h : headers) {
    std::string value = h.value;
    std::string lower;
    for (char c : h.name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "sec-websocket-protocol") {
      const auto comma = value.find(',');
      if (comma != std::string::npos) value = value.substr(0, comma + 1) + " <redacted>";
    } else if (lower == "authorization" || lower == "cookie") {
      value = "<redacted>";
    }
    out.push_back(Json::array({h.name, value}));
  }
  return out;
}

}  // namespace

namespace service_detail {

// One TCP connection of the service; used on the service thread only.
class Session {
 public:
  // The service thread reaches a connection only through this interface, and holds it by weak
  // pointer in sessions: push queues a step, drop_now cuts the socket, and shutdown ends the
  // connection when the service stops.
  virtual ~Session() = default;
  virtual void push(Op op) = 0;
  virtual bool drop_now(bool reset) = 0;
  virtual void shutdown() = 0;
};

}  // namespace service_detail

using service_detail::Session;

// The service's shared state: settings and records guarded by mu, which test threads read, and I/O
// state that is touched only on the single service thread.
struct Service::Impl {
  ServiceOptions opts;
  // The origin of every event's t_ms.
  Clock::time_point started = Clock::now();

  // Settings and records, guarded by mu; cv wakes the waits.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> tokens;
  int unknown_status = 401;
  // When set, every upgrade gets this status before any path or token check.
  std::optional<int> refusal;
  std::optional<std::string> subprotocol;
  std::chrono::milliseconds handshake_delay{0};
  bool answer_pings = true;
  std::vector<Step> on_accept;
  std::vector<Route> routes;
  std::function<void(const Json&)> observer;
  std::function<std::vector<Step>(const Frame&)> responder;
  std::vector<Handshake> handshakes;
  // A deque: a long stream's frames are appended without ever being moved.
  std::deque<Frame> frames;
  std::vector<Connection> connections;
  // Maps a connection id to its index in connections, so record_end and connection() find it
  // without a scan.
  std::map<std::uint64_t, std::size_t> connection_index;
  std::vector<HttpRequest> http;

  // Certificates.
  std::optional<TempDir> cert_tmp;
  std::filesystem::path ca_path;
  std::string ca_text;
  std::optional<ssl::context> tls;

  // I/O. sessions, next_conn and stopping belong to the service thread.
  std::unique_ptr<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  std::promise<void> finished;
  // Set once, by stop; act and drop refuse work after it.
  std::atomic<bool> stopped{false};
  // Connection ids start at 1 and are never reused within one service.
  std::uint64_t next_conn = 1;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  bool stopping = false;
  // Counts live Conn objects, not open WebSocket links: connections still in HTTP, or still
  // unwinding, are included.
  std::atomic<std::size_t> open_sockets{0};
  // While set, no connection reads its next frame (see Service::hold_reading).
  std::atomic<bool> reading_held{false};

  // Milliseconds since the service started; every event's t_ms is measured this way, so times from
  // different connections compare directly.
  std::int64_t t_ms(Clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
  }

  // A zero or negative wait means the service's default_wait.
  Clock::duration wait_bound(std::chrono::milliseconds w) const {
    return w.count() > 0 ? Clock::duration(w) : Clock::duration(opts.default_wait);
  }

  // The observer is copied under the lock and called outside it, so an observer may call back into
  // the service, which takes mu, without deadlocking. It runs on whichever thread recorded the
  // event.
  void emit(Json event) {
    std::function<void(const Json&)> obs;
    {
      std::lock_guard lk(mu);
      obs = observer;
    }
    if (obs) obs(event);
  }

  // --- records (service thread) ---

  std::size_t record_handshake(Handshake h) {
    // The event is built before h is moved into the list.
    Json ev = {{"event", "handshake"}, {"conn", h.conn},  {"t_ms", t_ms(h.at)},
               {"target", h.target},   {"status", h.status}, {"headers", headers_event(h.headers)}};
    std::size_t seq;
    {
      std::lock_guard lk(mu);
      // seq is the handshake's index in handshakes; set_handshake_status and record_open find it
      // again by this index.
      seq = h.seq = handshakes.size();
      handshakes.push_back(std::move(h));
    }
    cv.notify_all();
    emit(std::move(ev));
    return seq;
  }

  // Corrects a status already recorded, for when Beast itself rejects an upgrade that judge had
  // accepted.
  void set_handshake_status(std::size_t seq, int status) {
    {
      std::lock_guard lk(mu);
      handshakes.at(seq).status = status;
    }
    cv.notify_all();
  }

  // Each accepted upgrade gets a Connection record, indexed by its id, whose target is copied from
  // its handshake.
  void record_open(std::uint64_t id, std::size_t handshake_seq) {
    Connection c;
    c.id = id;
    c.handshake_seq = handshake_seq;
    c.opened_at = Clock::now();
    {
      std::lock_guard lk(mu);
      c.target = handshakes.at(handshake_seq).target;
      connection_index[id] = connections.size();
      connections.push_back(c);
    }
    cv.notify_all();
    emit({{"event", "open"}, {"conn", id}, {"t_ms", t_ms(c.opened_at)}});
  }

  void record_end(std::uint64_t id, const std::string& end, std::optional<std::uint16_t> code = std::nullopt,
                  const std::string& reason = {}) {
    Json ev;
    {
      std::lock_guard lk(mu);
      // Unknown ids are ignored.
      auto it = connection_index.find(id);
      if (it == connection_index.end()) return;
      Connection& c = connections[it->second];
      // Only the first end counts. A later call still stores a peer close code if none was stored
      // yet, so a close frame seen after a drop stays visible, but it returns before changing the
      // end or its time.
      if (code && !c.peer_close_code) {
        c.peer_close_code = code;
        c.peer_close_reason = reason;
      }
      if (!c.open) return;
      c.open = false;
      c.end = end;
      c.ended_at = Clock::now();
      ev = {{"event", "closed"}, {"conn", id}, {"t_ms", t_ms(*c.ended_at)}, {"end", end}};
      if (c.peer_close_code) {
        ev["code"] = *c.peer_close_code;
        ev["reason"] = c.peer_close_reason;
      }
    }
    cv.notify_all();
    emit(std::move(ev));
  }

  // Records a frame; returns what to send back: the pong for a ping the
  // service answers, then whatever the responder gives.
  std::vector<Step> record_frame(Frame f) {
    // keep decides whether text and binary payloads stay in the record and appear in the event.
    const bool keep = opts.keep_payloads;
    // The event is only made for an observer: a long stream of frames
    // otherwise costs a JSON object each for nothing.
    Json ev;
    bool observed = false;
    {
      std::lock_guard lk(mu);
      observed = static_cast<bool>(observer);
    }
    if (observed) {
      ev = {{"event", "frame"}, {"conn", f.conn}, {"t_ms", t_ms(f.at)}, {"kind", to_string(f.kind)},
            {"bytes", f.data.size()}};
      switch (f.kind) {
        case FrameKind::text:
          if (keep) ev["text"] = f.data;
          break;
        case FrameKind::binary:
          if (keep) ev["hex"] = hex_of(f.data);
          break;
        case FrameKind::ping:
        case FrameKind::pong: ev["payload"] = f.data; break;
        case FrameKind::close:
          ev["code"] = f.close_code ? Json(*f.close_code) : Json(nullptr);
          ev["reason"] = f.data;
          break;
      }
    }
    // Only a text that spells "ping" (plainly or with \u escapes) can be one:
    // the others are not parsed, so a fast stream is not slowed down here.
    const bool ping = f.data.size() <= 4096 &&
                      (f.data.find("ping") != std::string::npos || f.data.find("\\u") != std::string::npos) &&
                      f.is_action("ping");
    std::vector<Step> replies;
    std::function<std::vector<Step>(const Frame&)> respond;
    // Without payload recording the frame is stored empty, but the responder
    // still sees what was sent.
    std::string payload;
    if (!keep && (f.kind == FrameKind::text || f.kind == FrameKind::binary)) payload.swap(f.data);
    std::optional<Frame> seen;  // what the responder is shown
    {
      std::lock_guard lk(mu);
      // The pong is queued first, ahead of anything the responder returns, and only while
      // answer_pings is on.
      if (ping && answer_pings) replies.push_back(Step::text(opts.pong_frame));
      // seq is the frame's index, assigned under the same lock as the append, so seqs have no gaps
      // and follow arrival order across all connections.
      f.seq = frames.size();
      if (responder) {
        respond = responder;
        seen = f;
      }
      frames.push_back(std::move(f));
    }
    cv.notify_all();
    if (observed) emit(std::move(ev));
    // The responder runs outside the lock, on the reading thread, so it may call the service's
    // setters; its steps are returned for the caller to queue.
    if (respond) {
      if (!keep) seen->data = std::move(payload);
      for (auto& step : respond(*seen)) replies.push_back(std::move(step));
    }
    return replies;
  }

  struct Verdict {
    int status = 101;
    std::optional<std::string> subprotocol;
  };

  // An upgrade is decided in this order: a set refusal wins; then any path other than /ws gets
  // 404; then a missing or unknown token gets unknown_status (401 unless changed); only then does
  // it get 101 with the configured subprotocol. For example, refuse(503) makes even a good token
  // on /ws get 503.
  Verdict judge(const Handshake& h) {
    std::lock_guard lk(mu);
    if (refusal) return {*refusal, std::nullopt};
    if (h.path != "/ws") return {404, std::nullopt};
    if (!h.token || !tokens.count(*h.token)) return {unknown_status, std::nullopt};
    return {101, subprotocol};
  }

  HttpResponse answer_http(HttpRequest& rec) {
    HttpHandler handler;
    {
      std::lock_guard lk(mu);
      // Routes are tried newest first, so a later route() with the same pattern overrides an
      // earlier one.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (match_route(*it, rec.method, rec.path, rec.params)) {
          handler = it->handler;
          break;
        }
      }
    }
    HttpResponse resp;
    // No match gives a JSON 404, and a handler that throws gives a 500 naming the exception.
    if (!handler) {
      resp = HttpResponse::json(404, {{"error", "not found"}});
    } else {
      try {
        resp = handler(rec);
      } catch (const std::exception& e) {
        resp = HttpResponse::text(500, std::string("handler failed: ") + e.what());
      }
    }
    // The request is recorded with its final status after the handler has run, and before any
    // delay the response asks for, so a test sees it while the client is still waiting.
    rec.status = resp.status;
    Json ev = {{"event", "http"},        {"conn", rec.conn},     {"t_ms", t_ms(rec.at)},
               {"method", rec.method},   {"target", rec.target}, {"headers", headers_event(rec.headers)},
               {"body", rec.body},       {"status", resp.status}};
    {
      std::lock_guard lk(mu);
      rec.seq = http.size();
      http.push_back(rec);
    }
    cv.notify_all();
    emit(std::move(ev));
    return resp;
  }

  // --- listener ---

  asio::awaitable<void> accept_loop();

  // --- actions from other threads ---

  bool act(std::uint64_t conn, std::vector<Step> steps) {
    // Queues steps on a connection from any thread. Off the service thread it waits, at most
    // default_wait in all, until every step is done, and returns true only if all succeeded; an
    // unknown or ended connection fails every step.
    if (stopped) return false;
    // Must be checked before posting: on the service thread the posted work cannot run while this
    // call waits for it, so the call returns true at once instead.
    const bool here = ioc->get_executor().running_in_this_thread();
    std::vector<std::shared_ptr<std::promise<bool>>> promises;
    std::vector<std::future<bool>> futures;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      promises.push_back(std::make_shared<std::promise<bool>>());
      futures.push_back(promises.back()->get_future());
    }
    asio::post(*ioc, [this, conn, steps = std::move(steps), promises]() mutable {
      auto it = sessions.find(conn);
      auto s = it == sessions.end() ? nullptr : it->second.lock();
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (s) s->push(Op{std::move(steps[i]), promises[i]});
        else promises[i]->set_value(false);
      }
    });
    if (here) return true;
    return await_all(futures);
  }

  bool await_all(std::vector<std::future<bool>>& futures) {
    // One deadline covers all the futures; any not ready by then makes the result false without
    // waiting for the rest.
    const auto deadline = Clock::now() + wait_bound({});
    bool ok = true;
    for (auto& f : futures) {
      if (f.wait_until(deadline) != std::future_status::ready) return false;
      try {
        ok = f.get() && ok;
      } catch (const std::future_error&) {
        ok = false;
      }
    }
    return ok;
  }
};

namespace {

template <class Stream>
constexpr bool is_tls_stream = !std::is_same_v<Stream, beast::tcp_stream>;

// One accepted TCP connection, plain or TLS according to Stream. It serves HTTP requests until an
// upgrade, then runs the WebSocket link: a reader (Beast's, or the fast one) records incoming
// frames, and a single writer coroutine drains queue_, so steps from tests, responders and the
// reader's own answers go out one at a time in push order. open_ is true while the link is up,
// closing_ once a close has been sent, and ended_ after run has finished.
template <class Stream>
class Conn final : public Session, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Args>
  Conn(Service::Impl& svc, std::uint64_t id, Args&&... args)
      : svc_(svc), id_(id), ws_(std::forward<Args>(args)...), timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {
    // Counted from construction to destruction, whatever protocol the connection ends up speaking.
    ++svc_.open_sockets;
  }
  ~Conn() override { --svc_.open_sockets; }

  asio::awaitable<void> run() {
    // self keeps the Conn alive for the whole coroutine, because sessions holds only a weak
    // pointer; finish runs whether serve returned or threw.
    auto self = this->shared_from_this();
    try {
      co_await serve();
    } catch (const std::exception& e) {
      svc_.emit({{"event", "error"}, {"conn", id_}, {"error", e.what()}});
    }
    finish();
  }

  void push(Op op) override {
    // After finish, steps are settled at once: a pause counts as done, anything else as failed.
    if (ended_) {
      if (op.done) op.done->set_value(op.step.kind == Step::Kind::pause);
      return;
    }
    queue_.push_back(std::move(op));
    start_writer();
  }

  bool drop_now(bool reset) override {
    if (!open_ || ended_) return false;
    open_ = false;
    // The end is recorded as "dropped" before the socket closes, so the reader's later error
    // cannot replace it (only the first end counts).
    svc_.record_end(id_, "dropped");
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    // SO_LINGER with a zero timeout makes close send a reset instead of an orderly FIN.
    if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    return true;
  }

  void shutdown() override {
    if (open_) svc_.record_end(id_, "stopped");
    // Cancelling the timers and closing the socket makes each pending await fail, so the
    // coroutines unwind and run reaches finish.
    timer_.cancel();
    close_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // A TLS handshake with its own time limit, then one HTTP request at a time on the same
  // connection. An upgrade hands the connection to the WebSocket code for good, and an answer that
  // may not keep the connection alive ends it.
  asio::awaitable<void> serve() {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    if constexpr (is_tls_stream<Stream>) {
      tcp_layer.expires_after(kTlsHandshakeLimit);
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) {
        svc_.emit({{"event", "tls_error"}, {"conn", id_}, {"error", ec.message()}});
        co_return;
      }
    }
    for (;;) {
      // A fresh parser for each request, since a Beast parser takes one message; buf_ carries
      // over, so bytes of a pipelined next request are not lost.
      http::request_parser<http::string_body> parser;
      // Request heads up to 64 KiB and bodies up to 64 MiB; a larger one fails the read and ends
      // the connection without an answer.
      parser.header_limit(64 * 1024);
      parser.body_limit(64u << 20);
      tcp_layer.expires_after(kHttpIdleLimit);
      // The head is read on its own first, so an Expect: 100-continue can be answered before the
      // body is read.
      auto [hec, hn] = co_await http::async_read_header(ws_.next_layer(), buf_, parser, use_tuple);
      if (hec) co_return;
      // libcurl asks before sending a larger body and otherwise waits a second.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
        auto [wec, wn] = co_await http::async_write(ws_.next_layer(), go, use_tuple);
        if (wec) co_return;
      }
      auto [ec, n] = co_await http::async_read(ws_.next_layer(), buf_, parser, use_tuple);
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await upgrade(std::move(req));
        co_return;
      }
      const bool keep = co_await answer(req);
      if (!keep) {
        co_await end_http();
        co_return;
      }
    }
  }

  // Records the request and runs its route, waits out any delay, then writes either an ordinary
  // response or, for a response with special body behaviour, takes the raw path. Returns whether
  // the connection may serve another request.
  asio::awaitable<bool> answer(const http::request<http::string_body>& req) {
    HttpRequest rec;
    rec.conn = id_;
    rec.at = Clock::now();
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    split_target(rec.target, rec.path, rec.query);
    rec.headers = headers_of(req);
    rec.body = req.body();
    HttpResponse resp = svc_.answer_http(rec);
    if (resp.delay.count() > 0) {
      timer_.expires_after(resp.delay);
      auto [tec] = co_await timer_.async_wait(use_tuple);
      // The timer fails only when cancelled, which shutdown and finish do.
      if (tec) co_return false;  // the service is stopping
    }
    // A declared length, a drip, a generated body or a drop point each need control over the body
    // bytes that a Beast string body does not give.
    if (resp.declared_length || resp.drip_every.count() > 0 || resp.generated || resp.drop_after)
      co_return co_await answer_raw(req, std::move(resp));
    http::response<http::string_body> res;
    head_of(res, req, resp);
    // Keep-alive follows the request, so HTTP/1.0 without keep-alive, or Connection: close, ends
    // the connection after this answer.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(resp.body);
    // Sets Content-Length from the actual body.
    res.prepare_payload();
    beast::get_lowest_layer(ws_).expires_after(kHttpIdleLimit);
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, use_tuple);
    co_return !ec && req.keep_alive();
  }

  // The status line and the headers every answer carries.
  template <class Body>
  static void head_of(http::response<Body>& res, const http::request<http::string_body>& req, const HttpResponse& resp) {
    // The handler's headers are set after the defaults, so they can replace Server or
    // Content-Type; set replaces rather than adds, so a name repeated in resp.headers keeps only
    // its last value.
    res.version(req.version());
    res.result(static_cast<unsigned>(resp.status));
    res.set(http::field::server, "dv-test-service");
    res.set(http::field::content_type, resp.content_type);
    for (const auto& h : resp.headers) res.set(h.name, h.value);
  }

  // The head with a chosen Content-Length, then the body piece by piece.
  // A false length ends the connection after the body.
  asio::awaitable<bool> answer_raw(const http::request<http::string_body>& req, HttpResponse resp) {
    // Sends the head with the declared Content-Length (or the real size), then the body in pieces,
    // and never keeps the connection. For example, a 1000-byte body with drip_bytes 300 and
    // drip_every 100 ms goes out as 300, 300, 300 and 100 bytes with three waits between them;
    // with drop_after 500 it goes out as 300 and 200 and stops.
    const std::uint64_t body_size = resp.generated ? resp.generated->size : resp.body.size();
    http::response<http::empty_body> res;
    head_of(res, req, resp);
    res.content_length(resp.declared_length.value_or(body_size));
    res.keep_alive(false);
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // No idle limit here: delays and drips are meant to be able to outlast it.
    tcp_layer.expires_never();
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(ws_.next_layer(), sr, use_tuple);
    if (hec) co_return false;
    const std::uint64_t end = std::min(body_size, resp.drop_after.value_or(body_size));
    const bool dripping = resp.drip_every.count() > 0;
    // Without a drip the body goes out in 256 KiB writes; with one, drip_bytes (at least 1) per
    // tick.
    const std::size_t piece = dripping ? std::max<std::size_t>(resp.drip_bytes, 1) : std::size_t{256} << 10;
    std::string scratch;
    for (std::uint64_t at = 0; at < end; at += piece) {
      if (at > 0 && dripping) {
        timer_.expires_after(resp.drip_every);
        auto [tec] = co_await timer_.async_wait(use_tuple);
        // stopping is checked after each wait, so a drip ends with the service.
        if (tec || svc_.stopping) co_return false;
      }
      if (svc_.stopping) co_return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - at));
      const char* data = nullptr;
      if (resp.generated) {
        scratch.resize(n);
        // A generated body is filled piece by piece into one reused buffer, so its whole size
        // never has to be held in memory.
        resp.generated->fill(at, scratch.data(), n);
        data = scratch.data();
      } else {
        data = resp.body.data() + at;
      }
      auto [wec, wn] = co_await asio::async_write(ws_.next_layer(), asio::buffer(data, n), use_tuple);
      if (wec) co_return false;
    }
    co_return false;
  }

  // Ends an HTTP connection in order: a TLS shutdown bounded to 2 s, or on plain TCP a half-close
  // of the send side, so the peer reads the whole answer before EOF.
  asio::awaitable<void> end_http() {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    if constexpr (is_tls_stream<Stream>) {
      tcp_layer.expires_after(std::chrono::seconds(2));
      co_await ws_.next_layer().async_shutdown(use_tuple);
    } else {
      beast::error_code ec;
      tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // Records the upgrade request, decides it, and either answers with an error status and ends, or
  // completes the WebSocket accept and starts the reader that fits the recording mode.
  asio::awaitable<void> upgrade(http::request<http::string_body> req) {
    Handshake h;
    h.conn = id_;
    h.at = Clock::now();
    h.method = std::string(req.method_string());
    h.target = std::string(req.target());
    split_target(h.target, h.path, h.query);
    h.headers = headers_of(req);
    std::string offer;
    // Every Sec-WebSocket-Protocol header is joined with commas, then split and trimmed:
    // "zolt-token, abc" gives offered_protocols ["zolt-token", "abc"]. With no such header the
    // loop does not run and nothing is offered.
    for (const auto& f : req)
      if (f.name() == http::field::sec_websocket_protocol)
        offer += (offer.empty() ? "" : ",") + std::string(f.value());
    for (std::size_t i = 0; i <= offer.size() && !offer.empty();) {
      const auto comma = offer.find(',', i);
      const auto end = comma == std::string::npos ? offer.size() : comma;
      h.offered_protocols.push_back(trim(std::string_view(offer).substr(i, end - i)));
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
    // A token is taken only from the second offered protocol, and only when the first is
    // "zolt-token"; any other offer has no token, which judge answers with unknown_status.
    if (h.offered_protocols.size() >= 2 && h.offered_protocols[0] == "zolt-token") h.token = h.offered_protocols[1];

    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(svc_.mu);
      delay = svc_.handshake_delay;
    }
    if (delay.count() > 0) {
      // The idle limit is lifted, so a delay longer than it does not cut the connection.
      beast::get_lowest_layer(ws_).expires_never();
      timer_.expires_after(delay);
      co_await timer_.async_wait(use_tuple);
      if (svc_.stopping) co_return;
    }

    // The verdict is taken after the delay, so settings changed during the delay apply to this
    // handshake.
    const auto verdict = svc_.judge(h);
    h.status = verdict.status;
    const std::size_t seq = svc_.record_handshake(h);

    if (verdict.status != 101) {
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(verdict.status));
      res.set(http::field::server, "dv-test-service");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      // The body is the status's reason phrase and a newline, for example "Unauthorized\n" for
      // 401.
      res.body() = std::string(http::obsolete_reason(res.result())) + "\n";
      res.prepare_payload();
      beast::get_lowest_layer(ws_).expires_after(kHttpIdleLimit);
      auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, use_tuple);
      if (!ec) co_await end_http();
      co_return;
    }

    std::size_t max_bytes;
    {
      std::lock_guard lk(svc_.mu);
      max_bytes = svc_.opts.max_incoming_bytes;
    }
    // From here Beast's own timeouts govern: kCloseLimit for the handshake, no idle timeout, and
    // no keep-alive pings.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kCloseLimit, websocket::stream_base::none(), false});
    ws_.read_message_max(max_bytes);
    // Without payload recording, the fast reader takes over reading; Beast still performs the
    // accept and the text, binary and ping writes.
    fast_ = !svc_.opts.keep_payloads;
    // With automatic fragmentation off, each step's payload leaves as one frame.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([sub = verdict.subprotocol](websocket::response_type& res) {
      res.set(http::field::server, "dv-test-service");
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    // Called only by Beast's reader; the fast reader records control frames itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) {
      // Beast answered the malformed upgrade itself.
      svc_.set_handshake_status(seq, 400);
      co_return;
    }
    // open_ must be set before anything is pushed, since start_writer does nothing while it is
    // false.
    open_ = true;
    svc_.record_open(id_, seq);
    start_writer();
    std::vector<Step> steps;
    {
      std::lock_guard lk(svc_.mu);
      steps = svc_.on_accept;
    }
    // Steps set with set_on_accept run first on every new link, queued without promises.
    for (auto& s : steps) push(Op{std::move(s), nullptr});
    if (fast_) co_await fast_read_loop(max_bytes);
    else co_await read_loop();
  }

  // Beast calls this during a read for each ping, pong or close it receives and answers pings and
  // closes itself, so only the service's records and the responder's steps come from here.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
    Frame f;
    f.conn = id_;
    f.at = Clock::now();
    f.data = std::string(payload);
    switch (kind) {
      case websocket::frame_type::ping: f.kind = FrameKind::ping; break;
      case websocket::frame_type::pong: f.kind = FrameKind::pong; break;
      case websocket::frame_type::close:
        f.kind = FrameKind::close;
        f.close_code = ws_.reason().code;
        break;
    }
    for (auto& step : svc_.record_frame(std::move(f))) push(Op{std::move(step), nullptr});
  }

  // The reader used when payloads are kept: one Beast read per message, with Beast assembling
  // fragments, checking frames and the size limit, and answering pings and closes.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer b;  // kept from message to message
    for (;;) {
      // A held service takes no frames: the peer's writes back up into the
      // socket buffers, as behind a slow link.
      while (svc_.reading_held.load() && !svc_.stopping && open_) {
        asio::steady_timer idle(ws_.get_executor(), std::chrono::milliseconds(2));
        co_await idle.async_wait(use_tuple);
      }
      // The buffer is emptied before each read but stays allocated; once a message made it grow
      // past 1 MiB it is shrunk, so a single large message does not hold that memory for the rest
      // of the link.
      b.consume(b.size());
      if (b.capacity() > (std::size_t{1} << 20)) b.shrink_to_fit();
      auto [ec, n] = co_await ws_.async_read(b, use_tuple);
      if (ec) {
        // After our own close, the read's error ends the close handshake, recorded as
        // service_close with whatever code the peer answered.
        if (closing_) {
          end_service_close();
        } else if (ec == websocket::error::closed) {
          const auto& r = ws_.reason();
          svc_.record_end(id_, "peer_close", r.code, std::string(r.reason.data(), r.reason.size()));
        } else {
          svc_.record_end(id_, svc_.stopping ? "stopped" : "read_error: " + ec.message());
        }
        co_return;
      }
      Frame f;
      f.conn = id_;
      f.at = Clock::now();
      f.kind = ws_.got_text() ? FrameKind::text : FrameKind::binary;
      f.data = beast::buffers_to_string(b.data());
      for (auto& step : svc_.record_frame(std::move(f))) push(Op{std::move(step), nullptr});
    }
  }


  // The reader for payload-less recording (long streams): the peer's frames
  // are parsed straight from the socket's bytes, every whole frame a read
  // brings in one go, instead of one Beast read (and one trip through the
  // io_context) a frame. It records, answers and ends a link as the Beast
  // reader does: pings answered with a pong, a close answered with a close,
  // a frame no client may send (or a message over the size limit, or text
  // that is not UTF-8) answered with a close carrying the matching code.
  asio::awaitable<void> fast_read_loop(std::size_t max_bytes) {
    // Reads come in 64 KiB at a time, and the buffer grows only for a frame larger than it.
    constexpr std::size_t kReadBytes = std::size_t{64} << 10;
    std::string in(kReadBytes, '\0');
    // [begin, end) is the part of in not yet parsed; frames are unmasked and read in place, and
    // their payload views point into in.
    std::size_t begin = 0, end = 0;
    std::string message;  // a fragmented message's payload so far
    bool in_message = false;
    FrameKind message_kind = FrameKind::text;
    // After a frame we refused: frames are skipped until the peer answers our close.
    bool failed = false;
    // Refuses the link for `code` (sending the close), then drains it.
    auto fail = [&](std::uint16_t code, std::string_view error) -> asio::awaitable<void> {
      // The end is recorded first, so this read_error outcome wins over anything later; the close
      // carries the code and no reason, and cut_after_close cuts the link if the peer never
      // answers.
      svc_.record_end(id_, "read_error: " + std::string(error));
      co_await answer_and_end(ws_wire::close_payload(code, {}));
      asio::co_spawn(ws_.get_executor(), cut_after_close(), [](std::exception_ptr) {});
      failed = true;
    };
    for (;;) {
      const auto at = Clock::now();  // the frames of one read arrived together
      for (;;) {
        // Once failed, the size limit is lifted: frames are only skipped now, and a frame over the
        // limit must still be parsed to find the next frame boundary.
        auto p = ws_wire::parse_client_frame(in.data() + begin, end - begin,
                                             failed ? std::numeric_limits<std::uint64_t>::max() : max_bytes);
        if (p.status == ws_wire::Parsed::Status::need_more) break;
        if (p.status == ws_wire::Parsed::Status::bad) {
          if (!failed) {
            co_await fail(p.close_code, p.error);
            // Too big is still a frame: skipped like the rest until the peer's close.
            if (p.close_code == ws_wire::kTooBig) continue;
          }
          co_await drain();  // no frame boundary left to find the close by
          co_return;
        }
        begin += p.consumed;
        // While failed, only the peer's close matters; it completes the handshake, so teardown
        // ends the link.
        if (failed) {
          if (p.opcode != ws_wire::Opcode::close) continue;
          co_await teardown();
          co_return;
        }
        switch (p.opcode) {
          case ws_wire::Opcode::text:
          case ws_wire::Opcode::binary:
          case ws_wire::Opcode::continuation: {
            const bool starts = p.opcode != ws_wire::Opcode::continuation;
            // A new message may start only outside a message, and a continuation may come only
            // inside one; starts == in_message is exactly the two illegal cases.
            if (starts == in_message) {
              co_await fail(ws_wire::kProtocolError, starts ? "message inside a message" : "stray continuation");
              break;
            }
            if (starts) message_kind = p.opcode == ws_wire::Opcode::text ? FrameKind::text : FrameKind::binary;
            // The limit applies to the whole message, counting what earlier fragments gathered:
            // with a limit of 100, fragments of 60 and 50 bytes fail on the second.
            if (message.size() + p.payload.size() > max_bytes) {
              co_await fail(ws_wire::kTooBig, "message too big");
              break;
            }
            Frame f;
            // A message in a single frame is copied straight out, bypassing the fragment buffer.
            if (starts && p.fin) {
              f.data.assign(p.payload);
            } else {
              message.append(p.payload);
              in_message = !p.fin;
              // A non-final fragment records nothing yet.
              if (in_message) break;
              f.data = std::move(message);
              message.clear();
            }
            // UTF-8 is checked on the complete message, since a fragment boundary may split a
            // character.
            if (message_kind == FrameKind::text && !reda_vovu_zira::utf8::valid(f.data)) {
              co_await fail(ws_wire::kBadData, "text is not UTF-8");
              break;
            }
            f.conn = id_;
            // Every frame of one read gets the same timestamp.
            f.at = at;
            f.kind = message_kind;
            for (auto& step : svc_.record_frame(std::move(f))) push(Op{std::move(step), nullptr});
            break;
          }
          case ws_wire::Opcode::ping:
          case ws_wire::Opcode::pong: {
            const bool ping = p.opcode == ws_wire::Opcode::ping;
            Frame f;
            f.conn = id_;
            f.at = at;
            f.kind = ping ? FrameKind::ping : FrameKind::pong;
            f.data.assign(p.payload);
            // The pong goes out as a raw frame ahead of the responder's steps; write_raw does not
            // check closing_, so pongs still go out while our own close is pending.
            if (ping) push(Op{Step{}, nullptr, ws_wire::server_frame(ws_wire::Opcode::pong, p.payload)});
            for (auto& step : svc_.record_frame(std::move(f))) push(Op{std::move(step), nullptr});
            break;
          }
          case ws_wire::Opcode::close: {
            std::uint16_t code = 0;
            std::string_view reason;
            // One byte cannot hold a code, so it is a protocol error; an empty payload means no
            // code, recorded as 0.
            if (p.payload.size() == 1) {
              co_await fail(ws_wire::kProtocolError, "bad close frame");
              break;
            }
            if (p.payload.size() >= 2) {
              // The code is the first two bytes in network order: the bytes 0x03 0xe8 give 1000.
              code = static_cast<std::uint16_t>((static_cast<unsigned char>(p.payload[0]) << 8) |
                                                static_cast<unsigned char>(p.payload[1]));
              reason = p.payload.substr(2);
            }
            Frame f;
            f.conn = id_;
            f.at = at;
            f.kind = FrameKind::close;
            f.close_code = code;
            f.data.assign(reason);
            const std::string why(reason);
            for (auto& step : svc_.record_frame(std::move(f))) push(Op{std::move(step), nullptr});
            if (closing_) {
              // The answer to our close: the handshake is done.
              if (code != 0) svc_.record_end(id_, "service_close", code, why);
              else svc_.record_end(id_, "service_close");
            } else {
              // A close the peer started is echoed with the same code and reason before the link
              // is torn down.
              svc_.record_end(id_, "peer_close", code, why);
              co_await answer_and_end(ws_wire::close_payload(code, why));
            }
            co_await teardown();
            co_return;
          }
        }
      }
      // When everything is consumed, both indices go back to the start. Otherwise the tail moves
      // to the front only once less than a quarter of a read's room is left, which keeps memmove
      // rare on a fast stream.
      if (begin == end) {
        begin = end = 0;
      } else if (begin > 0 && in.size() - end < kReadBytes / 4) {
        std::memmove(in.data(), in.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      // A frame larger than the buffer: room for it (it is bounded by the size limit).
      if (end == in.size()) in.resize(in.size() * 2);
      while (svc_.reading_held.load() && !svc_.stopping && open_) {
        asio::steady_timer idle(ws_.get_executor(), std::chrono::milliseconds(2));
        co_await idle.async_wait(use_tuple);
      }
      // New bytes are appended after end; a read error or EOF ends the link the way the Beast
      // reader would.
      auto [ec, n] = co_await ws_.next_layer().async_read_some(asio::buffer(in.data() + end, in.size() - end), use_tuple);
      if (ec) {
        if (closing_) end_service_close();
        else svc_.record_end(id_, svc_.stopping ? "stopped" : "read_error: " + ec.message());
        co_return;
      }
      end += n;
    }
  }

  // Reads and drops what the peer still sends until it closes (or the close
  // limit passes): closing with unread bytes would reset the link before the
  // peer read our close.
  asio::awaitable<void> drain() {
    // Ends on any read error: the peer closing, or the socket closed by cut_after_close once the
    // close limit passes.
    std::array<char, 16384> sink;
    for (;;) {
      auto [ec, n] = co_await ws_.next_layer().async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
    }
  }

  // The end of a finished close handshake: over TLS, the TLS session is
  // closed too (bounded), as the Beast reader's teardown does.
  asio::awaitable<void> teardown() {
    // Plain TCP needs nothing here; the socket itself is closed by finish.
    if constexpr (is_tls_stream<Stream>) {
      auto& tcp_layer = beast::get_lowest_layer(ws_);
      tcp_layer.expires_after(kCloseLimit);
      co_await ws_.next_layer().async_shutdown(use_tuple);
      tcp_layer.expires_never();
    }
  }

  // Sends a closing frame behind whatever the writer holds, and waits (a
  // bounded time) until it is written; the link then ends.
  asio::awaitable<void> answer_and_end(std::string close_payload) {
    // closing_ is set first, so perform refuses new steps. The wait polls every 1 ms because the
    // writer signals nothing when it is done, and it gives up after kCloseLimit, or when the
    // service stops, even if the frame is still queued.
    closing_ = true;
    push(Op{Step{}, nullptr, ws_wire::server_frame(ws_wire::Opcode::close, close_payload)});
    const auto deadline = Clock::now() + kCloseLimit;
    while ((writing_ || !queue_.empty()) && Clock::now() < deadline && !svc_.stopping) {
      asio::steady_timer idle(ws_.get_executor(), std::chrono::milliseconds(1));
      co_await idle.async_wait(use_tuple);
    }
  }

  void start_writer() {
    // writing_ keeps a connection to at most one writer coroutine, so frames never interleave on
    // the socket.
    if (writing_ || !open_ || queue_.empty()) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writer(), [](std::exception_ptr) {});
  }

  asio::awaitable<void> writer() {
    // self keeps the Conn alive while queued steps remain.
    auto self = this->shared_from_this();
    // Never start writing inside the caller (a Beast callback may be running).
    co_await asio::post(ws_.get_executor(), asio::use_awaitable);
    // Steps pushed while the writer runs are taken up by this same loop. Everything runs on the
    // one service thread and there is no await between the last empty check and clearing writing_,
    // so a push cannot be missed.
    while (!queue_.empty()) {
      Op op = std::move(queue_.front());
      queue_.pop_front();
      bool ok = false;
      try {
        // A step that throws counts as failed and does not stop the queue.
        if (!op.raw.empty()) ok = co_await write_raw(op.raw);
        else ok = co_await perform(op.step);
      } catch (const std::exception&) {
        ok = false;
      }
      if (op.done) op.done->set_value(ok);
    }
    writing_ = false;
  }

  // A frame of the fast reader's, written as it is.
  asio::awaitable<bool> write_raw(const std::string& bytes) {
    // Also refused once finish has run or the link is down, so nothing is written to a closed
    // socket.
    if (!open_ || ended_) co_return false;
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> perform(const Step& step) {
    // A pause runs even on a closed or closing link, since it only waits; it fails only when its
    // timer is cancelled.
    if (step.kind == Step::Kind::pause) {
      timer_.expires_after(step.wait);
      auto [ec] = co_await timer_.async_wait(use_tuple);
      co_return !ec;
    }
    // Every other step fails once the link is not open, or after a close was sent.
    if (!open_ || ended_ || closing_) co_return false;
    switch (step.kind) {
      case Step::Kind::text:
      case Step::Kind::binary: {
        const bool text = step.kind == Step::Kind::text;
        ws_.text(text);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(step.data), use_tuple);
        if (!ec) {
          Json ev = {{"event", "sent"}, {"conn", id_}, {"t_ms", svc_.t_ms(Clock::now())},
                     {"kind", text ? "text" : "binary"}, {"bytes", step.data.size()}};
          // The sent event includes the text only up to 4096 bytes.
          if (text && step.data.size() <= 4096) ev["text"] = step.data;
          svc_.emit(std::move(ev));
        }
        co_return !ec;
      }
      case Step::Kind::ping: {
        websocket::ping_data payload;
        // A ping payload is cut to ping_data's 125-byte capacity, the limit on a control frame's
        // payload.
        payload.assign(step.data.data(), std::min(step.data.size(), payload.max_size()));
        auto [ec] = co_await ws_.async_ping(payload, use_tuple);
        co_return !ec;
      }
      case Step::Kind::close: {
        // The close handshake finishes only when the peer reads and answers,
        // so it runs on its own; later steps on this connection fail.
        closing_ = true;
        websocket::close_reason reason;
        reason.code = step.code;
        // The reason is cut to the capacity of Beast's reason string.
        reason.reason.assign(step.data.data(), std::min(step.data.size(), reason.reason.max_size()));
        if (fast_) {
          // The fast reader sees the answer; the link is cut if none comes in time.
          const std::string frame = ws_wire::server_frame(
              ws_wire::Opcode::close, ws_wire::close_payload(step.code, std::string_view(reason.reason.data(), reason.reason.size())));
          // The cut timer is started before the write, so it runs even if the write stalls.
          asio::co_spawn(ws_.get_executor(), cut_after_close(), [](std::exception_ptr) {});
          co_return co_await write_raw(frame);
        }
        asio::co_spawn(ws_.get_executor(), close_handshake(reason), [](std::exception_ptr) {});
        co_return true;
      }
      // Succeeds only if the link was still open.
      case Step::Kind::drop: co_return drop_now(step.reset);
      case Step::Kind::pause: break;
    }
    co_return false;
  }

  // Ends a link whose peer does not answer our close in time.
  asio::awaitable<void> cut_after_close() {
    // Cancelled by finish or shutdown; if the link already ended by the time it fires, nothing is
    // done. Closing the socket makes the pending read fail, which ends the reader.
    auto self = this->shared_from_this();
    close_timer_.expires_after(kCloseLimit);
    auto [ec] = co_await close_timer_.async_wait(use_tuple);
    if (ec || ended_ || !open_) co_return;
    beast::error_code cec;
    beast::get_lowest_layer(ws_).socket().close(cec);
  }

  asio::awaitable<void> close_handshake(websocket::close_reason reason) {
    // self keeps the Conn alive until async_close has finished, whether the peer answered or the
    // timeout passed.
    auto self = this->shared_from_this();
    co_await ws_.async_close(reason, use_tuple);
    end_service_close();
  }

  // The link is over once the peer answered the close or the socket is gone.
  void end_service_close() {
    // A code of none means the peer's answer carried no code, or no answer arrived.
    const auto& r = ws_.reason();
    if (r.code != websocket::close_code::none)
      svc_.record_end(id_, "service_close", r.code, std::string(r.reason.data(), r.reason.size()));
    else
      svc_.record_end(id_, "service_close");
  }

  void finish() {
    // Runs once, after serve returns. It marks the Conn ended, closes the socket, records
    // "stopped" only if the link was still open, fails every queued step, and removes the id from
    // sessions, so later steps for it fail at once.
    ended_ = true;
    const bool was_open = open_;
    open_ = false;
    timer_.cancel();
    close_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (was_open) svc_.record_end(id_, "stopped");
    while (!queue_.empty()) {
      Op op = std::move(queue_.front());
      queue_.pop_front();
      if (op.done) op.done->set_value(false);
    }
    svc_.sessions.erase(id_);
  }

  Service::Impl& svc_;
  std::uint64_t id_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;  // bounds the wait for the answer to our close (fast reader)
  // The HTTP read buffer, kept across requests and handed to the WebSocket stream's accept along
  // with the upgrade request.
  beast::flat_buffer buf_;
  std::deque<Op> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool fast_ = false;  // payload-less recording: fast_read_loop reads the frames
};

}  // namespace

// Waits for the listener to become readable instead of using async_accept, then accepts by hand,
// so flags can be set on the new descriptor.
asio::awaitable<void> Service::Impl::accept_loop() {
  for (;;) {
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
    // stop closes the acceptor, which wakes this wait and ends the loop.
    if (stopping || !acceptor->is_open()) co_return;
    if (ec) continue;
    // accept4 so the connection is close-on-exec from the start: a child
    // spawned by a test must not keep a link alive that the service dropped.
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Transient failures retry at once; any other failure is reported as an error event and
      // retried after a 50 ms pause, so a persistent error does not spin the thread.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      emit({{"event", "error"}, {"error", std::string("accept: ") + std::strerror(errno)}});
      asio::steady_timer pause(*ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    tcp::socket sock(*ioc);
    beast::error_code aec;
    sock.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    // Small frames leave at once, as a real service's would (no Nagle delay
    // behind an unacknowledged one).
    sock.set_option(tcp::no_delay(true), aec);
    // Ids come from the service thread alone, so the plain counter needs no lock.
    const std::uint64_t id = next_conn++;
    if (tls) {
      auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(*this, id, std::move(sock), *tls);
      // sessions holds a weak pointer; the reference inside run keeps the Conn alive.
      sessions[id] = c;
      asio::co_spawn(*ioc, c->run(), [](std::exception_ptr) {});
    } else {
      auto c = std::make_shared<Conn<beast::tcp_stream>>(*this, id, std::move(sock));
      sessions[id] = c;
      asio::co_spawn(*ioc, c->run(), [](std::exception_ptr) {});
    }
  }
}

// ---------------------------------------------------------------------------

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  // The options' initial settings are copied into the fields the setters change later.
  Impl& I = *impl_;
  I.opts = std::move(options);
  I.tokens = std::set<std::string>(I.opts.tokens.begin(), I.opts.tokens.end());
  I.unknown_status = I.opts.unknown_token_status;
  I.subprotocol = I.opts.subprotocol_reply;
  I.answer_pings = I.opts.answer_pings;
  I.on_accept = I.opts.on_accept;

  // Each TLS service gets its own test PKI. The CA goes to cert_dir when given (and stays there
  // after the service) or to a temporary directory removed by stop, so clients can be told to
  // trust it.
  if (I.opts.tls) {
    const TestPki pki = make_test_pki(I.opts.cert_names);
    std::filesystem::path dir;
    if (I.opts.cert_dir) {
      dir = *I.opts.cert_dir;
      std::filesystem::create_directories(dir);
    } else {
      I.cert_tmp.emplace();
      dir = I.cert_tmp->path();
    }
    I.ca_path = dir / "ca.pem";
    I.ca_text = pki.ca_cert_pem;
    {
      std::ofstream f(I.ca_path, std::ios::binary | std::ios::trunc);
      f << pki.ca_cert_pem;
      // The CA file must be fully written before any client is pointed at ca_pem_path.
      if (!f.flush()) throw std::runtime_error("test service: cannot write " + I.ca_path.string());
    }
    I.tls.emplace(ssl::context::tls_server);
    I.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    I.tls->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    I.tls->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  }

  // A concurrency hint of 1: one thread runs everything, which is why the session state needs no
  // lock.
  I.ioc = std::make_unique<asio::io_context>(1);
  // The socket is created by hand so it is close-on-exec from the start, as accept_loop does for
  // connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("test service: socket: ") + std::strerror(errno));
  I.acceptor.emplace(*I.ioc);
  beast::error_code ec;
  I.acceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::runtime_error("test service: " + ec.message());
  }
  // Lets a fixed port be bound again while an earlier socket on it is in TIME_WAIT.
  I.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Port 0 lets the kernel choose; the chosen port is read back below and reported by port().
  I.acceptor->bind(tcp::endpoint(asio::ip::make_address_v4(I.opts.bind_address), I.opts.port), ec);
  if (ec) throw std::runtime_error("test service: bind: " + ec.message());
  I.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("test service: listen: " + ec.message());
  I.port = I.acceptor->local_endpoint().port();

  // The accept loop is queued before the thread starts, so run() has work as soon as it begins.
  asio::co_spawn(*I.ioc, I.accept_loop(), [](std::exception_ptr) {});
  I.thread = std::thread([&I] {
    try {
      I.ioc->run();
    } catch (const std::exception& e) {
      std::cerr << "test service: " << e.what() << "\n";
    }
    // finished is set however run ends, even after an exception, so stop can wait for it with a
    // bound.
    I.finished.set_value();
  });
}

Service::~Service() { stop(); }

void Service::stop() {
  Impl& I = *impl_;
  // The exchange makes stop run once, whether it is called directly or from the destructor.
  if (I.stopped.exchange(true)) return;
  // Shutdown is posted to the service thread, since sessions belong to it; closing the acceptor
  // ends the accept loop, and shutting each live session down lets its coroutines finish.
  asio::post(*I.ioc, [&I] {
    I.stopping = true;
    beast::error_code ec;
    I.acceptor->close(ec);
    auto sessions = I.sessions;
    for (auto& [id, weak] : sessions)
      if (auto s = weak.lock()) s->shutdown();
  });
  // If the I/O does not wind down within kStopLimit, the io_context is stopped outright,
  // abandoning whatever coroutines remain.
  if (I.finished.get_future().wait_for(kStopLimit) != std::future_status::ready) I.ioc->stop();
  I.thread.join();
  {
    std::lock_guard lk(I.mu);
    // Any connection still marked open gets the end "stopped" in the records, without an event, so
    // tests waiting on wait_closed wake up.
    for (auto& c : I.connections) {
      if (!c.open) continue;
      c.open = false;
      c.end = "stopped";
      c.ended_at = Clock::now();
    }
  }
  I.cv.notify_all();
  I.sessions.clear();
  I.acceptor.reset();
  I.ioc.reset();  // destroys whatever work was left
  // Removes the temporary certificate directory, if one was made.
  I.cert_tmp.reset();
}

std::uint16_t Service::port() const { return impl_->port; }
bool Service::tls() const { return impl_->opts.tls; }
std::string Service::base_url() const {
  // Built from bind_address and the actual port, so the URL names what is listening.
  return std::string(tls() ? "https" : "http") + "://" + impl_->opts.bind_address + ":" + std::to_string(port());
}
std::string Service::api_url() const { return base_url() + "/api"; }
std::string Service::ws_url() const {
  return std::string(tls() ? "wss" : "ws") + "://" + impl_->opts.bind_address + ":" + std::to_string(port()) + "/ws";
}
std::filesystem::path Service::ca_pem_path() const { return impl_->ca_path; }
std::string Service::ca_pem() const { return impl_->ca_text; }

// Replaces the whole token set; only later handshakes see the change.
void Service::set_tokens(std::vector<std::string> tokens) {
  std::lock_guard lk(impl_->mu);
  impl_->tokens = std::set<std::string>(tokens.begin(), tokens.end());
}
void Service::add_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->tokens.insert(std::move(token));
}
void Service::set_unknown_token_status(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->unknown_status = status;
}
// nullopt lifts the refusal.
void Service::refuse(std::optional<int> status) {
  std::lock_guard lk(impl_->mu);
  impl_->refusal = status;
}
void Service::set_subprotocol_reply(std::optional<std::string> protocol) {
  std::lock_guard lk(impl_->mu);
  impl_->subprotocol = std::move(protocol);
}
void Service::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->handshake_delay = delay;
}
void Service::set_answer_pings(bool answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answer_pings = answer;
}
// An atomic without the lock, since the readers check it between frames and poll it every 2 ms
// while it is set.
void Service::hold_reading(bool held) { impl_->reading_held.store(held); }
void Service::set_on_accept(std::vector<Step> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->on_accept = std::move(steps);
}
void Service::route(std::string method, std::string pattern, HttpHandler handler) {
  std::lock_guard lk(impl_->mu);
  // The pattern is split once here; later routes take precedence, because answer_http tries the
  // newest first.
  impl_->routes.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}
void Service::set_observer(std::function<void(const Json&)> observer) {
  std::lock_guard lk(impl_->mu);
  // The observer is called outside the lock, so it may call back into the service.
  impl_->observer = std::move(observer);
}
void Service::set_responder(std::function<std::vector<Step>(const Frame&)> responder) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(responder);
}

namespace {

// One step as a list, moved rather than copied (frames can be large).
std::vector<Step> only(Step step) {
  std::vector<Step> steps;
  steps.push_back(std::move(step));
  return steps;
}

}  // namespace

// Waits until the step is written or has failed; the result is also false when the connection is
// unknown, ended or closing, or when the wait runs out.
bool Service::send_text(std::uint64_t conn, std::string text) {
  return impl_->act(conn, only(Step::text(std::move(text))));
}
bool Service::send_json(std::uint64_t conn, const Json& value) { return impl_->act(conn, only(Step::json(value))); }
bool Service::send_binary(std::uint64_t conn, std::string bytes) {
  return impl_->act(conn, only(Step::binary(std::move(bytes))));
}
bool Service::send_ping(std::uint64_t conn, std::string payload) {
  return impl_->act(conn, only(Step::ping(std::move(payload))));
}
// Success means the close was handed off: on the Beast path as soon as the handshake is started,
// on the fast path once the frame is written.
bool Service::close(std::uint64_t conn, std::uint16_t code, std::string reason) {
  return impl_->act(conn, only(Step::close(code, std::move(reason))));
}
bool Service::run_steps(std::uint64_t conn, std::vector<Step> steps) { return impl_->act(conn, std::move(steps)); }

// Posts and waits like act, with drop_now's result: false if the connection is unknown, not open
// or already ended.
bool Service::drop(std::uint64_t conn, bool reset) {
  Impl& I = *impl_;
  if (I.stopped) return false;
  auto done = std::make_shared<std::promise<bool>>();
  std::vector<std::future<bool>> futures;
  futures.push_back(done->get_future());
  asio::post(*I.ioc, [&I, conn, reset, done] {
    auto it = I.sessions.find(conn);
    auto s = it == I.sessions.end() ? nullptr : it->second.lock();
    done->set_value(s && s->drop_now(reset));
  });
  if (I.ioc->get_executor().running_in_this_thread()) return true;
  return I.await_all(futures);
}

std::vector<Handshake> Service::handshakes() const {
  std::lock_guard lk(impl_->mu);
  // A copy of all handshakes, taken under the lock.
  return impl_->handshakes;
}
std::vector<Frame> Service::frames() const {
  std::lock_guard lk(impl_->mu);
  // Copied from the deque into a vector, under the lock.
  return std::vector<Frame>(impl_->frames.begin(), impl_->frames.end());
}
std::vector<Connection> Service::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}
std::optional<Connection> Service::connection(std::uint64_t id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->connection_index.find(id);
  if (it == impl_->connection_index.end()) return std::nullopt;
  return impl_->connections[it->second];
}
// Counts live connection objects, HTTP ones included, not open WebSocket links.
std::size_t Service::open_connections() const { return impl_->open_sockets.load(); }

std::vector<HttpRequest> Service::http_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->http;
}

namespace {

// Scans `records` from `from` for the first match, waiting for new records
// until the deadline. Called with the lock held through `lk`.
template <class Records, class Pred>
std::optional<typename Records::value_type> wait_for_record(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                 const Records& records, const Pred& pred, std::size_t from,
                                 Clock::time_point deadline) {
  // Records are only ever appended: each wake-up looks at the new ones only,
  // so a long stream costs one look per record, not one per record and wake-up.
  std::size_t next = from;
  // Returns a copy, since the records may grow once the lock is released.
  for (;;) {
    for (; next < records.size(); ++next)
      if (pred(records[next])) return records[next];
    // Any notify wakes the scan, including those for other kinds of record, and each wake-up looks
    // only past next. At the deadline one last scan catches records added just before it.
    if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (; next < records.size(); ++next)
        if (pred(records[next])) return records[next];
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<Handshake> Service::wait_handshake(std::function<bool(const Handshake&)> pred, std::size_t from,
                                                 Wait timeout) {
  std::unique_lock lk(impl_->mu);
  // A null predicate matches any record.
  auto any = [&](const Handshake& h) { return !pred || pred(h); };
  return wait_for_record(lk, impl_->cv, impl_->handshakes, any, from, Clock::now() + impl_->wait_bound(timeout));
}

std::optional<Connection> Service::wait_connection(std::size_t index, Wait timeout) {
  std::unique_lock lk(impl_->mu);
  const auto deadline = Clock::now() + impl_->wait_bound(timeout);
  // Waits for the connection at that position among all connections ever opened (counting from 0),
  // not for a new one.
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->connections.size() > index; })) return std::nullopt;
  return impl_->connections[index];
}

std::optional<Frame> Service::wait_frame(std::function<bool(const Frame&)> pred, std::size_t from, Wait timeout) {
  std::unique_lock lk(impl_->mu);
  auto any = [&](const Frame& f) { return !pred || pred(f); };
  return wait_for_record(lk, impl_->cv, impl_->frames, any, from, Clock::now() + impl_->wait_bound(timeout));
}

std::optional<Frame> Service::wait_action(std::uint64_t conn, std::string_view action, std::size_t from,
                                          Wait timeout) {
  // Matches frames of that connection whose content is the named action, from index from on.
  return wait_frame([conn, action](const Frame& f) { return f.conn == conn && f.is_action(action); }, from, timeout);
}

std::optional<Connection> Service::wait_closed(std::uint64_t conn, Wait timeout) {
  std::unique_lock lk(impl_->mu);
  const auto deadline = Clock::now() + impl_->wait_bound(timeout);
  auto ended = [&] {
    auto it = impl_->connection_index.find(conn);
    // An unknown id keeps the wait going, so this can be called before the connection has even
    // opened.
    return it != impl_->connection_index.end() && !impl_->connections[it->second].open;
  };
  if (!impl_->cv.wait_until(lk, deadline, ended)) return std::nullopt;
  return impl_->connections[impl_->connection_index.at(conn)];
}

std::optional<HttpRequest> Service::wait_http(std::function<bool(const HttpRequest&)> pred, std::size_t from,
                                              Wait timeout) {
  std::unique_lock lk(impl_->mu);
  auto any = [&](const HttpRequest& r) { return !pred || pred(r); };
  return wait_for_record(lk, impl_->cv, impl_->http, any, from, Clock::now() + impl_->wait_bound(timeout));
}

std::filesystem::path test_service_program() {
  const std::filesystem::path rel = std::filesystem::path("testing") / "programs" / "test-service" / "dv-test-service";
  // Looks in order: DEZA_VEZI_TEST_SERVICE when set and not empty, then the build tree, then the
  // same relative path under each ancestor of the running executable. If none exists, it returns
  // the build tree path anyway.
  if (const char* p = std::getenv("DEZA_VEZI_TEST_SERVICE"); p && *p) return p;
  std::error_code ec;
  if (std::filesystem::exists(build_dir() / rel, ec)) return build_dir() / rel;
  // Without the build directory in the environment: look beside the running
  // test program's ancestors (it lives in a component folder of the build tree).
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(); !ec && !dir.empty();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / rel, ec)) return dir / rel;
    // A root's parent is itself, so the loop stops there.
    if (dir == dir.root_path()) break;
  }
  return build_dir() / rel;
}

}  // namespace testkit
