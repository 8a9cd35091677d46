/*
 * Keeps the single presence-link slot behind one mutex. ws() hands out a Locked that holds the
 * lock for as long as it lives. Every function here drops displaced senders only after that lock
 * is gone, and copies the sender out before awaiting on it. The generation counter, advanced by
 * connect and close, lets older link tasks see through is_current that they are stale.
 */
#include "ws/slot.hpp"

#include <utility>

#include "ws/client/run.hpp"
#include "ws/frame.hpp"

namespace reda_vovu_zira::ws {

namespace {

struct Slot {
  std::mutex mu;
  Inner inner;
};

// Never destroyed: tasks and blocking threads may still reach it while the
// process exits.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

// The lock is released when the returned Locked is destroyed, which for ws()->field is the end of
// that full expression.
Locked ws() {
  auto& s = slot();
  return Locked(std::unique_lock(s.mu), s.inner);
}

bool is_current(std::uint64_t generation) { return ws()->generation == generation; }

bool set_outbound(std::uint64_t generation, outbox::Sender sender) {
  std::optional<outbox::Sender> dropped;  // released after the lock
  {
    auto s = ws();
    if (s->generation != generation) {
      // Moved into `dropped`, which is declared before `s`, so the sender is destroyed only after
      // the lock is released.
      dropped.emplace(std::move(sender));
      return false;
    }
    dropped = std::exchange(s->outbound, std::move(sender));
  }
  return true;
}

void clear_outbound(std::uint64_t generation) {
  // Declared before `s`, so the old sender is destroyed after the lock goes, with no inner block
  // needed.
  std::optional<outbox::Sender> dropped;
  auto s = ws();
  if (s->generation == generation) dropped = std::exchange(s->outbound, std::nullopt);
}

bool send(const json::Json& value) {
  // The text is built before the lock; the offer itself never waits.
  auto text = frame(value);
  auto s = ws();
  if (!s->outbound) return false;
  // Only a queued frame counts as sent; any other outcome gives false.
  return s->outbound->send(outbox::Message::text(std::move(text))) == outbox::Sent::queued;
}

boost::asio::awaitable<bool> send_text_wait(std::string text) {
  std::optional<outbox::Sender> sender;
  {
    auto s = ws();
    // Copied under the lock so that the wait below happens with the lock released, as Locked
    // requires.
    sender = s->outbound;
  }
  if (!sender) co_return false;
  auto message = outbox::Message::text(std::move(text));
  const outbox::Sent sent = co_await sender->stream_wait(std::move(message));
  co_return sent == outbox::Sent::queued;
}

boost::asio::awaitable<bool> send_texts_wait(std::vector<outbox::Message>& run) {
  std::optional<outbox::Sender> sender;
  {
    auto s = ws();
    sender = s->outbound;
  }
  if (!sender) {
    // Cleared even on failure, so `run` is always left empty.
    run.clear();
    co_return false;
  }
  const outbox::Sent sent = co_await sender->stream_wait_all(run);
  co_return sent == outbox::Sent::queued;
}

rt::Task connect(const asio::any_io_executor& ex, Ctx ctx, std::string url, std::string token) {
  rt::CancelToken stop;
  std::uint64_t generation = 0;
  std::optional<outbox::Sender> dropped;
  {
    auto s = ws();
    // The old link's tasks are cancelled before the new generation is published.
    if (s->stop) s->stop->cancel();
    dropped = std::exchange(s->outbound, std::nullopt);
    // For example, with generation 3 a new link gets 4, and tasks of link 3 then find
    // is_current(3) false.
    generation = ++s->generation;
    s->stop = stop;
    s->events = ctx.events;
  }
  return rt::spawn(
      ex,
      [ctx = std::move(ctx), url = std::move(url), token = client::Secret(std::move(token)), stop,
       generation]() mutable { return client::run(std::move(ctx), std::move(url), std::move(token), stop, generation); },
      "ws link");
}

host::RadiEventsHandle close() {
  std::optional<outbox::Sender> dropped;
  host::RadiEventsHandle events;
  {
    auto s = ws();
    if (s->stop) s->stop->cancel();
    s->stop.reset();
    dropped = std::exchange(s->outbound, std::nullopt);
    // Advancing the generation makes every task of the closed link stale, so their status reports
    // are dropped too.
    ++s->generation;
    events = std::exchange(s->events, nullptr);
  }
  return events;
}

}  // namespace reda_vovu_zira::ws
