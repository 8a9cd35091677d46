#include "run/main_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include "config/token.hpp"
#include "log.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "run/interval.hpp"

namespace deza_vezi::run {

namespace rt = reda_vovu_zira::rt;

namespace {

auto main_loop_log() { return reda_vovu_zira::log::get("deza_vezi::run"); }

enum Event : std::size_t { ctrl_c = 0, terminate = 1, config_tick = 2, reauth_tick = 3, count = 4 };

// The pending token is being tried now: it has no later deadline.
void taking_up(LoopState& s) {
  s.take_up_by.reset();
  main_loop_log()->info("ws: a new token was stored — reconnecting");
}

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
  taking_up(s);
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

using TokenRead = Result<std::optional<std::string>>;

// The token as `config` keeps it (DEZA_VEZI_TOKEN first), read on the
// blocking pool: the keychain's Secret Service may take long to answer (an
// unlock prompt, a daemon that stopped), and the link and every request go
// on meanwhile. Nothing is read without a configuration. Nothing comes back
// when a stop signal comes first: the read is left to end on its own and its
// token is dropped.
asio::awaitable<std::optional<TokenRead>> read_token(const config::Config* config, const StopSignals& signals) {
  if (config == nullptr) co_return TokenRead(reda_vovu_zira::fail("no configuration has been read yet"));
  auto read = [config = *config] { return config::token::token(config); };
  auto reading = rt::blocking(std::move(read));
  auto ctrl_c = signals.recv_ctrl_c();
  auto terminate = signals.recv_terminate();
  auto first = co_await rt::select(std::move(reading), std::move(ctrl_c), std::move(terminate));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// A reader of the storage that gives what was read before.
reauth::ReadText as_read(TokenRead& read) {
  return [&read] { return std::move(read); };
}

// The configuration the node last read whole; none before the first.
const config::Config* last_read(const LoopState& s) {
  return s.reconcile.last_read ? &*s.reconcile.last_read : nullptr;
}

// A new token found: it waits to be taken up, by `take_up_by` at the latest.
void found(LoopState& s, reauth::Apply apply, Interval::Clock::time_point take_up_by) {
  s.pending = std::move(apply);
  s.take_up_by = take_up_by;
}

// A token read waits until config.toml names its store, by `limits.token_wait` at the latest.
void hold(std::optional<Interval::Clock::time_point>& read, const LoopLimits& limits) {
  if (!read) read = Interval::Clock::now() + limits.token_wait;
}

// Makes the held token reads whose wait ends by `upto`, through the store
// `config` names. A token found is taken up by `take_up_by`, or without it
// by the end of its read's wait. A stop signal during a read leaves the rest
// to the shutdown.
asio::awaitable<void> read_held(LoopState& s, const config::Config* config, Interval::Clock::time_point upto,
                                std::optional<Interval::Clock::time_point> take_up_by, const StopSignals& signals) {
  if (s.held.stamp && *s.held.stamp <= upto) {
    const auto by = take_up_by.value_or(*s.held.stamp);
    s.held.stamp.reset();
    // The stamp is read once: the token read after it is the one `pair`
    // stored with it, or a newer one.
    const auto seen = reauth::read_stamp();
    const reauth::ReadText stamp_read = [&seen] { return seen; };
    TokenRead token = std::optional<std::string>{};
    if (reauth::new_stamp(s.last_stamp, stamp_read)) {
      auto read = co_await read_token(config, signals);
      if (!read) co_return;
      token = std::move(*read);
    }
    auto paired = reauth::paired_token(s.last_stamp, s.token, stamp_read, as_read(token));
    if (auto* stamp = std::get_if<reauth::StampOnly>(&paired)) {
      // The store holds the token in use again: a token still waiting is no longer wanted.
      s.pending.reset();
      s.take_up_by.reset();
      s.status.set_token_stamp(stamp->stamp);
    } else if (auto* apply = std::get_if<reauth::Apply>(&paired)) {
      found(s, std::move(*apply), by);
    }
  }
  if (s.held.poll && *s.held.poll <= upto) {
    const auto by = take_up_by.value_or(*s.held.poll);
    s.held.poll.reset();
    const auto status = s.status.ws();
    TokenRead token = std::optional<std::string>{};
    if (reauth::Reauth::reads_token(status)) {
      auto read = co_await read_token(config, signals);
      if (!read) co_return;
      token = std::move(*read);
    }
    // A token waiting already is not found a second time, without its stamp.
    auto polled = s.reauth.poll(status, s.pending ? s.pending->token : s.token, as_read(token));
    if (auto* still = std::get_if<reauth::StillUnauthorized>(&polled)) {
      main_loop_log()->warn(
          "ws: still unauthorized after {}m — run `deza-vezi pair` and this node reconnects on its own; nothing "
          "here is serving Zolt meanwhile",
          still->seconds / 60);
    } else if (auto* apply = std::get_if<reauth::Apply>(&polled)) {
      found(s, std::move(*apply), by);
    }
  }
}

// One look at config.toml, and what it allows:
// - as the node last read it: held token reads are made through the
//   configuration last read, and a new token is taken up by a reconciliation;
// - changed and held still: the settled file names the store of held token
//   reads, and its reconciliation takes up a new token;
// - still changing: nothing is read; held reads and a new token wait, and
//   once they have waited their 5 s, the reads go through the configuration
//   last read whole and the link is replaced by one with the new token,
//   nothing else changing. The change is reconciled once the file holds still.
asio::awaitable<void> follow_config(LoopState& s, const LoopLimits& limits, Interval& ticks,
                                    const StopSignals& signals) {
  const auto seen = shape(s.config_file);
  const auto now = Interval::Clock::now();
  switch (s.config_watch.look(seen, now, limits.config_still)) {
    case ConfigWatch::Look::same:
      co_await read_held(s, last_read(s), Interval::Clock::time_point::max(), now + limits.token_wait, signals);
      if (signals.arrived()) break;
      if (s.pending && s.take_up_by) warn_if_failed(co_await reconcile_now(s));
      break;
    case ConfigWatch::Look::due:
      if (s.held.any()) {
        // The file its reconciliation reads next. One that does not load
        // names no store (and fails that reconciliation): the reads then go
        // through the configuration last read whole.
        const auto settled = config::load();
        co_await read_held(s, settled.ok() ? &settled.value() : last_read(s), Interval::Clock::time_point::max(),
                           now + limits.token_wait, signals);
        if (signals.arrived()) break;
      }
      co_await reconcile_change(s, seen);
      break;
    case ConfigWatch::Look::changing: {
      co_await read_held(s, last_read(s), now, std::nullopt, signals);
      if (signals.arrived()) break;
      if (s.pending && s.take_up_by && now >= *s.take_up_by) {
        taking_up(s);
        if (co_await relink(inputs_of(s, s.pending->token), s.reconcile)) taken_up(s);
      }
      // Looked at again once it may have held still, or a wait has ended.
      auto next = *s.config_watch.recheck_at(limits.config_still);
      for (const auto& read : {s.held.stamp, s.held.poll})
        if (read) next = std::min(next, *read);
      if (s.pending && s.take_up_by) next = std::min(next, *s.take_up_by);
      ticks.bring_forward(next);
      break;
    }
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
        // The first agent launches have ended: the link learns what runs.
        co_await settle_launches(inputs_of(s, s.token), s.reconcile);
        if (reauth::new_stamp(s.last_stamp)) hold(s.held.stamp, limits);
        break;
      default:
        reauth_ticks.consume();
        hold(s.held.poll, limits);
        break;
    }
    // A signal that came during the handling ends the loop at the next pass.
    if (signals.arrived()) continue;
    if (event == Event::config_tick || s.held.any() || (s.pending && s.take_up_by))
      co_await follow_config(s, limits, config_ticks, signals);
  }
}

}  // namespace deza_vezi::run
