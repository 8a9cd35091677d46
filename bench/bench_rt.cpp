// Runtime kit primitives next to bare Asio in the same run: mutex lock/unlock
// against a one-slot asio channel used as a lock, and channel ping-pong round
// trips against asio::experimental::channel. One io_context driven by the
// benchmark thread, so the figures are per-operation costs, not scheduling.
#include "rt/rt.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace {

namespace asio = boost::asio;
namespace rt = reda_vovu_zira::rt;
using boost::system::error_code;

template <typename Body>
void drive(Body body) {
  asio::io_context ctx;
  asio::co_spawn(asio::make_strand(ctx), std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

void BM_RtMutexLockUnlock(benchmark::State& state) {
  rt::Mutex m;
  auto body = [](benchmark::State& s, rt::Mutex mu) -> asio::awaitable<void> {
    for (auto _ : s) {
      auto g = co_await mu.lock();
      benchmark::DoNotOptimize(g);
    }
  };
  drive(body(state, m));
}
BENCHMARK(BM_RtMutexLockUnlock);

void BM_RtMutexTryLock(benchmark::State& state) {
  rt::Mutex m;
  for (auto _ : state) {
    auto g = m.try_lock();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_RtMutexTryLock);

// The raw peer: a one-slot channel as a lock (send = lock, receive = unlock).
void BM_AsioChannelAsLock(benchmark::State& state) {
  asio::io_context ctx;
  using Lock = asio::experimental::channel<void(error_code)>;
  auto body = [](benchmark::State& s, Lock& lk) -> asio::awaitable<void> {
    for (auto _ : s) {
      co_await lk.async_send(error_code{}, asio::use_awaitable);
      lk.try_receive([](error_code) {});
    }
  };
  Lock lock(ctx, 1);
  asio::co_spawn(ctx, body(state, lock), asio::detached);
  ctx.run();
}
BENCHMARK(BM_AsioChannelAsLock);

// Ping-pong: one message each way per iteration, with the other side parked.
void BM_RtChannelRoundTrip(benchmark::State& state) {
  auto [ping_tx, ping_rx] = rt::Channel<int>::bounded(1);
  auto [pong_tx, pong_rx] = rt::Channel<int>::bounded(1);
  asio::io_context ctx;
  auto echo = [](rt::ChannelReceiver<int> in, rt::ChannelSender<int> out) -> asio::awaitable<void> {
    while (auto v = co_await in.recv()) (void)co_await out.send(*v);
  };
  auto lead = [](benchmark::State& s, rt::ChannelSender<int> out, rt::ChannelReceiver<int> in) -> asio::awaitable<void> {
    for (auto _ : s) {
      (void)co_await out.send(1);
      benchmark::DoNotOptimize(co_await in.recv());
    }
    out.close();
  };
  asio::co_spawn(ctx, echo(std::move(ping_rx), std::move(pong_tx)), asio::detached);
  asio::co_spawn(ctx, lead(state, std::move(ping_tx), std::move(pong_rx)), asio::detached);
  ctx.run();
}
BENCHMARK(BM_RtChannelRoundTrip);

void BM_AsioChannelRoundTrip(benchmark::State& state) {
  asio::io_context ctx;
  using Chan = asio::experimental::channel<void(error_code, int)>;
  Chan ping(ctx, 1), pong(ctx, 1);
  auto echo = [](Chan& in, Chan& out) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, v] = co_await in.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await out.async_send(error_code{}, v, asio::use_awaitable);
    }
  };
  auto lead = [](benchmark::State& s, Chan& out, Chan& in) -> asio::awaitable<void> {
    for (auto _ : s) {
      co_await out.async_send(error_code{}, 1, asio::use_awaitable);
      benchmark::DoNotOptimize(co_await in.async_receive(asio::use_awaitable));
    }
    out.close();
  };
  asio::co_spawn(ctx, echo(ping, pong), asio::detached);
  asio::co_spawn(ctx, lead(state, ping, pong), asio::detached);
  ctx.run();
}
BENCHMARK(BM_AsioChannelRoundTrip);

}  // namespace

BENCHMARK_MAIN();
