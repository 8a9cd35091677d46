#include "run/main_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include "log.hpp"
#include "rt/select.hpp"
#include "run/interval.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;

namespace {

auto main_loop_log() { return reda_vovu_zira::log::get("deza_vezi::run"); }

enum Event : std::size_t { ctrl_c = 0, terminate = 1, config_tick = 2, reauth_tick = 3, count = 4 };

// Takes up the pending token: the token in use from now on.
void taken_up(LoopState& s) {
  s.token = std::move(s.pending->token);
  if (s.pending->stamp) s.status.set_token_stamp(*s.pending->stamp);
  s.pending.reset();
}

// Reconciles with the pending token when there is one (and takes it up on
// success), otherwise with the current token.
asio::awaitable<Status> reconcile_now(LoopState& s) {
  if (!s.pending) co_return co_await reconcile(inputs_of(s, s.token), s.reconcile);
  s.take_up_by.reset();
  main_loop_log()->info("ws: a new token was stored — reconnecting");
  // The new token needs a new link. A reconciliation that fails leaves the
  // link alone, and it stays the one these capabilities describe.
  auto linked = std::exchange(s.reconcile.caps, std::nullopt);
  auto result = co_await reconcile(inputs_of(s, s.pending->token), s.reconcile);
  if (result.ok())
    taken_up(s);
  else if (!s.reconcile.caps)
    s.reconcile.caps = std::move(linked);
  co_return result;
}

void warn_if_failed(const Status& result) {
  if (!result.ok()) main_loop_log()->warn("reconcile failed: {}", result.error());
}

// Reconciles a change of config.toml that held still, as `seen`.
asio::awaitable<void> reconcile_change(LoopState& s, std::optional<FileShape> seen) {
  // Taken before the reconciliation reads the file, so an edit made while
  // it runs is seen by a later look; a failed reconciliation waits for the
  // next change.
  s.config_watch.acted_on(seen);
  main_loop_log()->info("config changed — reconciling");
  warn_if_failed(co_await reconcile_now(s));
}

// A token check of the store; a new token waits to be taken up.
void check_stored_token(LoopState& s, const LoopLimits& limits) {
  auto paired = reauth::paired_token(s.last_stamp, s.token);
  if (auto* stamp = std::get_if<reauth::StampOnly>(&paired)) {
    // The store holds the token in use again: a token still waiting is no longer wanted.
    s.pending.reset();
    s.take_up_by.reset();
    s.status.set_token_stamp(stamp->stamp);
  } else if (auto* apply = std::get_if<reauth::Apply>(&paired)) {
    s.pending = std::move(*apply);
    s.take_up_by = Interval::Clock::now() + limits.token_wait;
  }
}

asio::awaitable<void> on_config_tick(LoopState& s, const LoopLimits& limits, Interval& ticks) {
  // The first agent launches have ended: the link learns what runs.
  co_await settle_launches(inputs_of(s, s.token), s.reconcile);
  // Looked for first, so that a change reconciled below takes it up too.
  check_stored_token(s, limits);
  const auto seen = shape(s.config_file);
  switch (s.config_watch.look(seen, Interval::Clock::now(), limits.config_still)) {
    case ConfigWatch::Look::same: break;
    case ConfigWatch::Look::changing:
      // Looked at again once it may have held still, without waiting for it here.
      ticks.bring_forward(*s.config_watch.recheck_at(limits.config_still));
      break;
    case ConfigWatch::Look::due: co_await reconcile_change(s, seen); break;
  }
}

void on_reauth_tick(LoopState& s, const LoopLimits& limits) {
  auto polled = s.reauth.poll(s.status.ws(), s.token);
  if (auto* still = std::get_if<reauth::StillUnauthorized>(&polled)) {
    main_loop_log()->warn(
        "ws: still unauthorized after {}m — run `deza-vezi pair` and this node reconnects on its own; nothing here "
        "is serving Zolt meanwhile",
        still->seconds / 60);
  } else if (auto* apply = std::get_if<reauth::Apply>(&polled)) {
    s.pending = std::move(*apply);
    s.take_up_by = Interval::Clock::now() + limits.token_wait;
  }
}

// A new token is taken up by a reconciliation only when that reads a file
// that held still: at once while config.toml is as the node last read it,
// with its change once that has held still. A file that has not held still
// by `take_up_by` keeps the token waiting no longer: the link is replaced by
// one with the new token and the configuration last read, nothing else
// changes, and the change is reconciled once the file holds still.
asio::awaitable<void> take_up_pending(LoopState& s, const LoopLimits& limits, Interval& ticks) {
  const auto seen = shape(s.config_file);
  const auto now = Interval::Clock::now();
  switch (s.config_watch.look(seen, now, limits.config_still)) {
    case ConfigWatch::Look::same: warn_if_failed(co_await reconcile_now(s)); break;
    case ConfigWatch::Look::due: co_await reconcile_change(s, seen); break;
    case ConfigWatch::Look::changing:
      if (now < *s.take_up_by) {
        ticks.bring_forward(std::min(*s.config_watch.recheck_at(limits.config_still), *s.take_up_by));
        break;
      }
      s.take_up_by.reset();
      main_loop_log()->info("ws: a new token was stored — reconnecting");
      if (co_await relink(inputs_of(s, s.pending->token), s.reconcile)) taken_up(s);
      break;
  }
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

    switch (event) {
      case Event::ctrl_c: co_return StopReason::ctrl_c;
      case Event::terminate: co_return StopReason::terminate;
      case Event::config_tick:
        config_ticks.consume();
        co_await on_config_tick(s, limits, config_ticks);
        break;
      default:
        reauth_ticks.consume();
        on_reauth_tick(s, limits);
        break;
    }
    // A signal that came during the handling ends the loop at the next pass.
    if (s.pending && s.take_up_by && !signals.arrived()) co_await take_up_pending(s, limits, config_ticks);
  }
}

}  // namespace deza_vezi::run
