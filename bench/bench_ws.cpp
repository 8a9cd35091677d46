// The presence link side by side with a bare Beast client, both talking to the
// local test service in the same run: round trips of small frames (the node:
// outbox, writer, reader, router and a direct handler; the bare client: write
// then read), and the throughput of a stream of 1 KiB and 64 KiB text frames
// through the node's outbox against the same frames written by the bare
// client. Both sides use the same WebSocket settings (no auto-fragmenting,
// 64 KiB write buffer) and the same socket options.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "rt/rt.hpp"
#include "testkit/service.hpp"
#include "ws/client/options.hpp"
#include "ws/client/router.hpp"
#include "ws/slot.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws = reda_vovu_zira::ws;
namespace rt = reda_vovu_zira::rt;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = R"({"action":"ping"})";

// The service, the node's link to it and a bare client, shared by every benchmark.
struct World {
  testkit::Service svc{[] {
    testkit::ServiceOptions so;
    so.keep_payloads = false;
    so.pong_frame = R"({"type":"mcp","payload":null})";  // replies reach the node's MCP route
    so.default_wait = std::chrono::milliseconds(60'000);
    return so;
  }()};
  rt::Runtime runtime{[] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }()};
  // Replies the node's router delivered.
  std::pair<rt::Channel<int>::Sender, rt::Channel<int>::Receiver> replies = rt::Channel<int>::unbounded();
  std::size_t frames_seen = 0;  // frames the service has recorded so far

  // The bare client.
  asio::io_context bare_ioc;
  std::optional<websocket::stream<tcp::socket>> bare;
  std::thread bare_thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> bare_work;

  World() {
    ws::client::Options opts;
    opts.limits.ping_every = std::chrono::hours(1);  // one ping at the start, then none
    opts.limits.silence = std::chrono::hours(2);
    ws::client::set_options(opts);
    auto tx = replies.first;
    ws::client::handlers::set_mcp(ws::client::McpRoute{
        [](const ws::Ctx&) { return std::make_unique<ws::client::ConnectionState>(); },
        [tx](ws::client::ConnectionState&, const ws::Ctx&, const ws::outbox::Sender&, reda_vovu_zira::json::Json) {
          (void)tx.try_send(1);
        }});
    (void)ws::connect(runtime.executor(), ws::Ctx{reda_vovu_zira::host::Paths("/tmp"), nullptr},
                      svc.ws_url() + "?client_type=radi", "test-token");
    const auto deadline = Clock::now() + 10s;
    while (!ws::ws()->outbound && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!svc.wait_frame({}, 0)) std::abort();  // the first ping
    runtime.block_on(take_reply());             // and its answer
    frames_seen = 1;

    bare_work.emplace(asio::make_work_guard(bare_ioc));
    bare_thread = std::thread([this] { bare_ioc.run(); });
    bare.emplace(bare_ioc);
    auto opened = asio::co_spawn(bare_ioc, open_bare(), asio::use_future);
    if (!opened.get()) std::abort();
  }
  ~World() {
    (void)ws::close();
    asio::post(bare_ioc, [this] {
      beast::error_code ec;
      bare->next_layer().close(ec);
    });
    bare_work.reset();
    bare_thread.join();
  }

  asio::awaitable<bool> open_bare() {
    auto [cec] = co_await bare->next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.port()), use_tuple);
    if (cec) co_return false;
    bare->auto_fragment(false);
    bare->write_buffer_bytes(64 * 1024);
    bare->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "zolt-token, test-token");
    }));
    const std::string host = "127.0.0.1:" + std::to_string(svc.port());
    auto [ec] = co_await bare->async_handshake(host, "/ws", use_tuple);
    co_return !ec;
  }

  asio::awaitable<void> take_reply() {
    auto r = co_await replies.second.recv();
    (void)r;
  }

  static ws::outbox::Sender sender() {
    auto s = ws::ws();
    if (!s->outbound) std::abort();
    return *s->outbound;
  }

  // Waits until the service has recorded `n` more frames.
  bool received(std::size_t n) {
    frames_seen += n;
    return svc.wait_frame({}, frames_seen - 1).has_value();
  }

  // --- the node ---
  bool node_round_trips(int n) {
    auto tx = sender();
    return runtime.block_on([](World* w, ws::outbox::Sender s, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        if (s.send(ws::outbox::Message::text(std::string(kPing))) != ws::outbox::Sent::queued) co_return false;
        co_await w->take_reply();
      }
      co_return true;
    }(this, tx, n)) && received(static_cast<std::size_t>(n));
  }
  bool node_stream(const std::string& frame, int n) {
    auto tx = sender();
    const bool queued = runtime.block_on([](ws::outbox::Sender s, const std::string* f, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        // Built apart from the co_await, as the node's own code does.
        auto sending = s.send_wait(ws::outbox::Message::text(*f));
        if (co_await std::move(sending) != ws::outbox::Sent::queued) co_return false;
      }
      co_return true;
    }(tx, &frame, n));
    return queued && received(static_cast<std::size_t>(n));
  }

  // --- the bare client ---
  bool bare_round_trips(int n) {
    auto fut = asio::co_spawn(
        bare_ioc,
        [](websocket::stream<tcp::socket>* b, int count) -> asio::awaitable<bool> {
          beast::flat_buffer buf;
          for (int i = 0; i < count; ++i) {
            b->text(true);
            auto [wec, wn] = co_await b->async_write(asio::buffer(kPing.data(), kPing.size()), use_tuple);
            if (wec) co_return false;
            auto [rec, rn] = co_await b->async_read(buf, use_tuple);
            if (rec) co_return false;
            buf.consume(buf.size());
          }
          co_return true;
        }(&*bare, n),
        asio::use_future);
    return fut.get() && received(static_cast<std::size_t>(n));
  }
  bool bare_stream(const std::string& frame, int n) {
    auto fut = asio::co_spawn(
        bare_ioc,
        [](websocket::stream<tcp::socket>* b, const std::string* f, int count) -> asio::awaitable<bool> {
          for (int i = 0; i < count; ++i) {
            b->text(true);
            auto [ec, wn] = co_await b->async_write(asio::buffer(*f), use_tuple);
            if (ec) co_return false;
          }
          co_return true;
        }(&*bare, &frame, n),
        asio::use_future);
    return fut.get() && received(static_cast<std::size_t>(n));
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Runs `ours` and `peer` alternately, so a busy machine slows both alike, and
// reports each side's mean time per item and their ratio.
template <typename Ours, typename Peer>
void side_by_side(benchmark::State& state, double items, double bytes_per_item, Ours&& ours, Peer&& peer) {
  double t_ours = 0, t_peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!ours()) {
      state.SkipWithError("the node's side failed");
      return;
    }
    auto t1 = Clock::now();
    if (!peer()) {
      state.SkipWithError("the bare client failed");
      return;
    }
    auto t2 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_peer += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * items;
  state.counters["ours_us"] = t_ours / n * 1e6;
  state.counters["peer_us"] = t_peer / n * 1e6;
  if (bytes_per_item > 0) {
    state.counters["ours_MiBps"] = n * bytes_per_item / t_ours / (1 << 20);
    state.counters["peer_MiBps"] = n * bytes_per_item / t_peer / (1 << 20);
  }
  // Throughput of the node as a share of the bare client's (target: at least 0.9).
  state.counters["share"] = t_ours > 0 ? t_peer / t_ours : 0;
}

// Round trips of {"action":"ping"} answered by one small frame.
void BM_RoundTrip_vs_BareBeast(benchmark::State& state) {
  auto& w = world();
  constexpr int kBatch = 200;
  side_by_side(
      state, kBatch, 0, [&] { return w.node_round_trips(kBatch); }, [&] { return w.bare_round_trips(kBatch); });
}
BENCHMARK(BM_RoundTrip_vs_BareBeast)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream of text frames of the given size, 8 MiB a batch.
void BM_Stream_vs_BareBeast(benchmark::State& state) {
  auto& w = world();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string frame = testkit::Service::padded_frame(size);
  const int batch = static_cast<int>((std::size_t{8} << 20) / size);
  side_by_side(
      state, batch, static_cast<double>(size), [&] { return w.node_stream(frame, batch); },
      [&] { return w.bare_stream(frame, batch); });
  state.SetLabel(std::to_string(size / 1024) + " KiB frames");
}
BENCHMARK(BM_Stream_vs_BareBeast)->Arg(1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
