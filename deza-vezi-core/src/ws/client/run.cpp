#include "ws/client/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "log.hpp"
#include "rt/cancel.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "ws/client/backoff.hpp"
#include "ws/client/connect.hpp"
#include "ws/client/framing.hpp"
#include "ws/client/options.hpp"
#include "ws/client/refusal.hpp"
#include "ws/client/router.hpp"
#include "ws/outbox.hpp"
#include "ws/slot.hpp"
#include "ws/status_gate.hpp"

namespace reda_vovu_zira::ws::client {

namespace websocket = beast::websocket;
using status_gate::StatusGate;
using Clock = rt::Clock;

namespace {

constexpr std::string_view kPing = R"({"action":"ping"})";

std::shared_ptr<spdlog::logger> run_log() {
  static auto l = log::get("reda_vovu_zira::ws::client");
  return l;
}

// What the branches of one connection share. They all run on the link task's
// strand, so plain fields suffice.
struct Shared {
  Clock::time_point last_rx;        // last incoming frame of any kind
  bool writing = false;             // a frame is being written
  Clock::time_point write_started;  // when it started
  bool cut = false;                 // the socket was closed to end the connection
  // The service's closing frame, once it has arrived. From then on it alone
  // decides the outcome, whichever part of the connection ends first.
  std::optional<websocket::close_reason> service_close;
};

// The executor a strand runs on (tasks spawned from the link get strands of their own).
asio::any_io_executor inner(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

struct Connection {
  const Ctx& ctx;
  const std::string& url;
  std::uint64_t generation;
  StatusGate& gate;
  const Limits& limits;
  Shared shared{};
  rt::CancelToken closing{};  // fired when the service's closing frame arrives
};

// How a connection that ended with `ended` turns out: once the service's
// closing frame has arrived, its code decides (a stop is still a stop).
Outcome settle(Outcome ended, const Shared& s) {
  if (ended == Outcome::stop || !s.service_close) return ended;
  return close_outcome(s.service_close);
}

// Ends every operation of the connection wherever it is: closing the socket
// completes what waits on it and fails what starts on it next, under TLS
// too. Cancelling is not enough on its own: the WebSocket layer's composed
// operations (a read that answers pings or skips frames, a closing handshake
// reading towards the service's closing frame) run several socket
// operations each, and a cancellation that arrives while one of those has
// completed and waits to run is lost; the operation then goes on with the
// next one, for as long as the service keeps sending.
template <class Stream>
void cut(Stream& ws, Connection& c) {
  c.shared.cut = true;
  beast::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
}

template <class Stream>
asio::awaitable<Outcome> read_frames(Stream& ws, Connection& c, const outbox::Sender& tx, Routes& routes) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec) {
      // After the service's closing frame the read ends however TCP ends
      // (the service closing it, a reset, or the close limit): nothing to warn about.
      // A frame that broke the protocol ends the read with its error once
      // TCP has ended (the wire layer bounds that wait): warned about below.
      if (c.shared.service_close) co_return close_outcome(c.shared.service_close);
      if (ec == websocket::error::closed) co_return close_outcome(ws.reason());
      if (ec == asio::error::eof) co_return Outcome::reconnect;  // the stream ended
      // Cancelled or cut because another part of the connection ended it first: not worth a warning.
      if (ec == asio::error::operation_aborted || c.shared.cut) co_return Outcome::reconnect;
      run_log()->warn("zolt ws: read error: {}", ec.message());
      co_return Outcome::reconnect;
    }
    c.shared.last_rx = Clock::now();
    if (c.gate.muted() && is_current(c.generation)) c.gate.live();
    if (ws.got_text()) {
      const auto data = buf.cdata();
      dispatch(c.ctx, tx, std::string_view(static_cast<const char*>(data.data()), data.size()), routes, c.url);
    }
    buf.consume(buf.size());
  }
}

template <class Stream>
asio::awaitable<void> close_stream(Stream& ws) {
  const websocket::close_reason normal(websocket::close_code::normal);
  auto [ec] = co_await ws.async_close(normal, use_tuple);
  (void)ec;
}

// The bound of the closing handshake: once `limit` has passed, the socket is
// cut, which ends the handshake wherever it is.
template <class Stream>
asio::awaitable<void> cut_after(Stream& ws, Connection& c, Clock::duration limit) {
  co_await rt::sleep(limit);
  cut(ws, c);
}

// Waits until another part of the connection ends it.
asio::awaitable<Outcome> leave_to_reader() {
  const rt::CancelToken never;
  co_await never.cancelled();
  co_return Outcome::reconnect;
}

// The only writer of messages: takes the outbox's messages and writes them
// itself, as whole masked frames built straight into the wire layer's queue.
// Every message waiting when the writer looks goes out in one write (a run
// holds about kRunBytes at most, or one larger message), taken from the
// outbox under one lock; each flush is bounded by the write limit (watched by
// watch_writes). The WebSocket layer is never asked to write a message, so
// its own writes (pongs, closing frames) only ever queue behind whole frames.
// When the outbox failed or a write failed, it sends the closing handshake
// (bounded) and ends. When the WebSocket layer started closing on its own
// (the reader met the service's closing frame, or a frame it refused), it
// writes nothing more and leaves the end to the reader, whose closing wait
// the close limit bounds: ending here would cut the socket under it.
template <class Stream>
asio::awaitable<Outcome> write_frames(Stream& ws, outbox::Receiver& rx, Connection& c) {
  constexpr std::size_t kRunBytes = std::size_t{256} << 10;
  constexpr int kUnbrokenRuns = 8;
  int unbroken = 0;  // runs written in a row without giving way
  auto& wire = ws.next_layer();
  framing::MaskKeys keys;
  std::vector<outbox::Message> run;
  std::vector<outbox::Message> more;
  for (;;) {
    if (!ws.is_open()) co_return co_await leave_to_reader();
    if (rx.failed()) break;
    // The last run's buffers go back to the producers; no suspension while messages are waiting.
    if (!rx.try_take(run, kRunBytes)) {
      const bool took = co_await rx.take(run, kRunBytes);
      if (!took) break;
      // Woken by the first message of a wave (a server's burst of answers
      // being turned into replies): the rest of the wave is already queued
      // to run, so let it run once and send its messages in the same write.
      // A send costs the receiver's wake-up, far more than this one step.
      co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
      std::size_t bytes = 0;
      for (const auto& msg : run) bytes += msg.data.size();
      if (bytes < kRunBytes && rx.try_take(more, kRunBytes - bytes))
        for (auto& msg : more) run.push_back(std::move(msg));
    }
    // The WebSocket layer started closing while the writer waited.
    if (!ws.is_open()) co_return co_await leave_to_reader();
    std::string& out = wire.staged();
    for (auto& msg : run) {
      framing::append_frame(out, msg.data, msg.binary, keys.next());
      if (msg.data.capacity() > outbox::kReuseBytes) std::string().swap(msg.data);  // not held through the write
    }
    // A plain socket that takes the whole run at once needs no wait; the
    // other tasks of the connection still get their turn every few runs.
    if (wire.try_flush_now()) {
      if (++unbroken < kUnbrokenRuns) continue;
      unbroken = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    unbroken = 0;
    c.shared.writing = true;
    c.shared.write_started = Clock::now();
    auto [ec] = co_await wire.async_flush(use_tuple);
    c.shared.writing = false;
    if (ec) break;
  }
  auto closing = close_stream(ws);
  auto bounding = cut_after(ws, c, c.limits.close);
  co_await rt::select(std::move(closing), std::move(bounding));
  co_return Outcome::reconnect;
}

// Ends the connection when one write has been under way for the write limit.
// The timer is re-armed lazily, so a write costs no timer operation.
asio::awaitable<Outcome> watch_writes(Connection& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + c.limits.write;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    // Once the service's closing frame has arrived, the close limit bounds what is left.
    if (c.shared.writing && !c.shared.service_close && now - c.shared.write_started >= c.limits.write) {
      run_log()->warn("zolt ws: write timed out; cycling socket");
      co_return Outcome::reconnect;
    }
    next = c.shared.writing ? c.shared.write_started + c.limits.write : now + c.limits.write;
  }
}

// Pings every period, the first at once; cycles the socket after silence.
asio::awaitable<Outcome> heartbeat(Connection& c, const outbox::Sender& tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    // The service has closed: no ping can go out, and the close limit ends what is left.
    if (c.shared.service_close) {
      next = now + c.limits.ping_every;
      continue;
    }
    if (now - c.shared.last_rx > c.limits.silence) {
      run_log()->warn("zolt ws: heartbeat timeout; cycling socket");
      co_return Outcome::reconnect;
    }
    (void)tx.send(outbox::Message::text(std::string(kPing)));
    next += c.limits.ping_every;
    if (next <= now) next = now + c.limits.ping_every;  // late ticks are not caught up
  }
}

// The service's closing frame has arrived: the WebSocket layer answers it and
// then waits for the service to end TCP. A service that has not done so
// within the close limit has it ended here (RFC 6455, 7.1.1): this part
// ending cuts the socket.
asio::awaitable<Outcome> close_limit(Connection& c) {
  co_await c.closing.cancelled();
  co_await rt::sleep(c.limits.close);
  co_return close_outcome(c.shared.service_close);
}

asio::awaitable<Outcome> stopped(rt::CancelToken stop) {
  co_await stop.cancelled();
  co_return Outcome::stop;
}

// One part of a connection. The first part to end (or throw) decides the
// outcome, unless the service's closing frame came first (then its code
// does), and cuts the socket, so the others, cancelled by the select, all
// end too, wherever they are. A clean close is over by then: the writer
// ends after its bounded closing handshake, and a read that got the
// service's closing frame ends once the WebSocket layer answered it and the
// service ended TCP (or the close limit ended it).
template <class Stream>
asio::awaitable<Outcome> part(asio::awaitable<Outcome> op, Stream& ws, Connection& c) {
  struct Ends {
    Stream& ws;
    Connection& c;
    ~Ends() { cut(ws, c); }
  } ends{ws, c};
  co_return co_await std::move(op);
}

template <class Stream>
asio::awaitable<Outcome> run_connection(Stream& ws, const Ctx& ctx, const std::string& url,
                                        const rt::CancelToken& stop, std::uint64_t generation, StatusGate& gate,
                                        const Limits& limits) {
  const auto ex = inner(co_await asio::this_coro::executor);
  Connection c{ctx, url, generation, gate, limits};
  c.shared.last_rx = Clock::now();
  // However a closing handshake began (the service's closing frame, a frame
  // the WebSocket layer refused, or the writer's close), the wait for the
  // service to end TCP lasts the close limit at most.
  ws.next_layer().bound_closing(limits.close);
  Outcome outcome = Outcome::stop;
  {
    auto [tx, rx] = outbox::make(ex, limits.outbox);
    if (!set_outbound(generation, tx)) co_return Outcome::stop;
    // Pongs and pings count as traffic, like any other frame. The
    // WebSocket layer has taken the reason of a closing frame when it calls.
    ws.control_callback([&c, &ws](websocket::frame_type kind, beast::string_view) {
      c.shared.last_rx = Clock::now();
      if (kind == websocket::frame_type::close && !c.shared.service_close) {
        c.shared.service_close = ws.reason();
        c.closing.cancel();
      }
    });
    {
      Routes routes(ex, ctx);
      auto reading = part(read_frames(ws, c, tx, routes), ws, c);
      auto writing = part(write_frames(ws, rx, c), ws, c);
      auto beating = part(heartbeat(c, tx), ws, c);
      auto watching = part(watch_writes(c), ws, c);
      auto closed = part(close_limit(c), ws, c);
      auto stopping = part(stopped(stop), ws, c);
      auto first = co_await rt::select(std::move(reading), std::move(writing), std::move(beating),
                                       std::move(watching), std::move(closed), std::move(stopping));
      outcome = settle(std::visit([](Outcome o) { return o; }, first), c.shared);
    }  // the per-connection handler state goes first (in-flight MCP requests are aborted)
    ws.control_callback();
  }  // then the sender and the receiver
  clear_outbound(generation);
  co_return outcome;
}

asio::awaitable<Outcome> run_link(Link& link, const Ctx& ctx, const std::string& url, const rt::CancelToken& stop,
                                  std::uint64_t generation, StatusGate& gate, const Limits& limits) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&link.stream))
    co_return co_await run_connection(**plain, ctx, url, stop, generation, gate, limits);
  auto& tls = std::get<std::unique_ptr<TlsStream>>(link.stream);
  co_return co_await run_connection(*tls, ctx, url, stop, generation, gate, limits);
}

}  // namespace

asio::awaitable<void> run(Ctx ctx, std::string url, Secret token, rt::CancelToken stop, std::uint64_t generation) {
  const Options opts = options();
  const Limits& limits = opts.limits;
  Backoff backoff(limits.backoff_first, limits.backoff_max);
  bool ceiling = false;
  StatusGate gate(ctx.events, generation);
  std::shared_ptr<asio::ssl::context> tls;

  for (;;) {
    if (!is_current(generation)) co_return;
    gate.emit_progress("connecting");
    auto attempt = co_await connect(url, token, stop, opts, tls);
    if (attempt.stopped) co_return;  // stopped while connecting: this generation is over

    if (attempt.error) {
      if (std::holds_alternative<Rejected>(*attempt.error)) {
        run_log()->warn("zolt ws: auth rejected (401/403) — the token is no longer accepted");
        if (!is_current(generation)) co_return;
        gate.emit("unauthorized");
        auto hooks = refusal_hooks();
        if (hooks.abandon_permissions) hooks.abandon_permissions();
        if (hooks.shutdown_agents) co_await hooks.shutdown_agents();
        co_return;
      }
      run_log()->warn("zolt ws: connect failed: {}", std::get<std::string>(*attempt.error));
      if (!is_current(generation)) co_return;
      gate.emit_progress("closed");
    } else {
      if (!is_current(generation)) co_return;  // a newer link exists: drop this one unused
      if (!ceiling) backoff.reset();
      gate.emit_progress("open");
      Outcome outcome = co_await run_link(*attempt.link, ctx, url, stop, generation, gate, limits);
      attempt.link.reset();
      if (!is_current(generation)) co_return;
      switch (outcome) {
        case Outcome::reconnect:
          ceiling = false;
          backoff.reset();
          gate.closed();
          break;
        case Outcome::stop:
          gate.closed();
          co_return;
        case Outcome::policy:
          run_log()->warn("zolt ws: closed 1008 (policy) — reconnecting; only a refused handshake (401/403) settles it");
          ceiling = true;
          gate.closed();
          break;
        case Outcome::not_provisioned:
          run_log()->info(
              "zolt ws: closed 4404 (not provisioned) — feature off for this principal; retrying at the ceiling");
          ceiling = true;
          backoff.at_ceiling();
          gate.not_provisioned();
          break;
      }
    }

    if (!is_current(generation)) co_return;
    const auto delay = backoff.wait();
    auto waiting = rt::sleep(delay);
    auto stopping = stop.cancelled();
    auto woke = co_await rt::select(std::move(stopping), std::move(waiting));
    if (woke.index() == 0) co_return;
  }
}

}  // namespace reda_vovu_zira::ws::client
