#include "run/main_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <random>
#include <variant>

#include "log.hpp"
#include "rt/select.hpp"
#include "run/interval.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;

namespace {

auto main_loop_log() { return reda_vovu_zira::log::get("deza_vezi::run"); }

enum Event : std::size_t { ctrl_c = 0, terminate = 1, config_tick = 2, reauth_tick = 3, count = 4 };

// Reconciles with the pending token when there is one (and takes it up on
// success), otherwise with the current token.
asio::awaitable<Status> reconcile_now(LoopState& s) {
  if (!s.pending) co_return co_await reconcile(inputs_of(s, s.token), s.reconcile);
  s.reconcile.caps.reset();
  auto result = co_await reconcile(inputs_of(s, s.pending->token), s.reconcile);
  if (result.ok()) {
    s.token = std::move(s.pending->token);
    if (s.pending->stamp) s.status.set_token_stamp(*s.pending->stamp);
    s.pending.reset();
  }
  co_return result;
}

asio::awaitable<void> on_config_tick(LoopState& s, const LoopLimits& limits, Interval& ticks, bool& new_token) {
  // The first agent launches have ended: the link learns what runs.
  co_await settle_launches(inputs_of(s, s.token), s.reconcile);
  const auto seen = shape(s.config_file);
  switch (s.config_watch.look(seen, Interval::Clock::now(), limits.config_still)) {
    case ConfigWatch::Look::same: break;
    case ConfigWatch::Look::changing:
      // Looked at again once it may have held still, without waiting for it here.
      ticks.bring_forward(*s.config_watch.recheck_at(limits.config_still));
      break;
    case ConfigWatch::Look::due: {
      // Taken before the reconciliation reads the file, so an edit made while
      // it runs is seen by a later look; a failed reconciliation waits for the
      // next change.
      s.config_watch.acted_on(seen);
      main_loop_log()->info("config changed — reconciling");
      auto result = co_await reconcile_now(s);
      if (!result.ok()) main_loop_log()->warn("reconcile failed: {}", result.error());
      break;
    }
  }
  auto paired = reauth::paired_token(s.last_stamp, s.token);
  if (auto* stamp = std::get_if<reauth::StampOnly>(&paired)) {
    // The store holds the token in use again: a token still waiting is no longer wanted.
    s.pending.reset();
    s.status.set_token_stamp(stamp->stamp);
  } else if (auto* apply = std::get_if<reauth::Apply>(&paired)) {
    s.pending = std::move(*apply);
    new_token = true;
  }
}

void on_reauth_tick(LoopState& s, bool& new_token) {
  auto polled = s.reauth.poll(s.status.ws(), s.token);
  if (auto* still = std::get_if<reauth::StillUnauthorized>(&polled)) {
    main_loop_log()->warn(
        "ws: still unauthorized after {}m — run `deza-vezi pair` and this node reconnects on its own; nothing here "
        "is serving Zolt meanwhile",
        still->seconds / 60);
  } else if (auto* apply = std::get_if<reauth::Apply>(&polled)) {
    s.pending = std::move(*apply);
    new_token = true;
  }
}

asio::awaitable<void> take_up_pending(LoopState& s) {
  main_loop_log()->info("ws: a new token was stored — reconnecting");
  auto result = co_await reconcile_now(s);
  if (!result.ok()) main_loop_log()->warn("reconcile failed: {}", result.error());
}

}  // namespace

ReconcileInputs inputs_of(LoopState& state, std::string_view token) {
  return ReconcileInputs{state.reload, state.device_id, token, state.paths, state.events, state.status};
}

asio::awaitable<StopReason> main_loop(LoopState& s, const StopSignals& signals, LoopLimits limits) {
  Interval config_ticks(limits.config_every);
  Interval reauth_ticks(limits.reauth_every);
  std::minstd_rand pick(std::random_device{}());

  for (;;) {
    // Of the events ready now, none is always preferred: the check starts at a
    // random one and goes round. When none is ready, wait for the first.
    std::size_t event = Event::count;
    const bool ready[Event::count] = {signals.ctrl_c(), signals.terminate(), config_ticks.due(), reauth_ticks.due()};
    const std::size_t start = pick() % Event::count;
    for (std::size_t i = 0; i < Event::count && event == Event::count; ++i)
      if (ready[(start + i) % Event::count]) event = (start + i) % Event::count;
    if (event == Event::count) {
      auto a = signals.recv_ctrl_c();
      auto b = signals.recv_terminate();
      auto c = config_ticks.ready();
      auto d = reauth_ticks.ready();
      auto first = rt::select(std::move(a), std::move(b), std::move(c), std::move(d));
      auto which = co_await std::move(first);
      event = which.index();
    }

    bool new_token = false;
    switch (event) {
      case Event::ctrl_c: co_return StopReason::ctrl_c;
      case Event::terminate: co_return StopReason::terminate;
      case Event::config_tick:
        config_ticks.consume();
        co_await on_config_tick(s, limits, config_ticks, new_token);
        break;
      default:
        reauth_ticks.consume();
        on_reauth_tick(s, new_token);
        break;
    }
    // A signal that came during the handling ends the loop at the next pass.
    if (new_token && !signals.arrived()) co_await take_up_pending(s);
  }
}

}  // namespace deza_vezi::run
