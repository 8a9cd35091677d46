#include "acp/deadlines/activity.hpp"

#include "rt/select.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::deadlines {

namespace {

// `t + d`, saturating at the clock's end.
Clock::time_point plus(Clock::time_point t, Clock::duration d) {
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

Activity::Activity() : tx_(rt::watch<std::uint64_t>(0).first) { stamp(); }

std::shared_ptr<Activity> Activity::create() { return std::shared_ptr<Activity>(new Activity()); }

void Activity::stamp() {
  // Stamps from several threads may land out of order by a few microseconds;
  // the latest one wins, as the deadline cares for nothing finer.
  const auto now = Clock::now().time_since_epoch().count();
  auto seen = last_.load(std::memory_order_relaxed);
  while (seen < now && !last_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

Clock::time_point Activity::last_activity() const {
  return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
}

void Activity::touch() { touch(1); }

void Activity::touch(std::uint64_t times) {
  stamp();
  touches_.fetch_add(times, std::memory_order_relaxed);
}

HumanWait Activity::human() {
  stamp();
  tx_.send_modify([](std::uint64_t& waits) { waits += 1; });
  return HumanWait(shared_from_this());
}

void Activity::end_human() {
  stamp();
  tx_.send_modify([](std::uint64_t& waits) {
    if (waits > 0) waits -= 1;
  });
}

Snapshot Activity::snapshot() const { return Snapshot{tx_.borrow(), last_activity()}; }

std::uint64_t Activity::version() const { return tx_.version() + touches_.load(std::memory_order_relaxed); }

boost::asio::awaitable<std::string> Activity::expired(Clock::time_point started, Clock::duration idle_limit,
                                                     Clock::duration hard_limit) const {
  auto self = shared_from_this();  // the tracker outlives its own wait
  const auto hard = plus(started, hard_limit);
  auto rx = tx_.subscribe();
  for (;;) {
    if (Clock::now() >= hard) co_return "hard timeout";
    const auto human_waits = rx.borrow_and_update();
    const auto idle = plus(last_activity(), idle_limit);
    const bool idle_first = human_waits == 0 && idle < hard;
    const auto target = idle_first ? idle : hard;
    const char* reason = idle_first ? "idle timeout" : "hard timeout";
    if (Clock::now() < target) {
      auto woke = co_await rt::select(rx.changed(), rt::sleep_until(target));
      if (woke.index() == 0) {
        if (std::get<0>(woke)) continue;
        co_await rt::sleep_until(target);  // no human wait can change any more
      }
    }
    // The target passed: a human wait that changed meanwhile is looked at
    // first, and activity since the timer was set moves the idle deadline on
    // (the timer is set again for the rest).
    if (rx.has_changed()) continue;
    if (idle_first && plus(last_activity(), idle_limit) > Clock::now()) continue;
    co_return reason;
  }
}

HumanWait& HumanWait::operator=(HumanWait&& o) noexcept {
  if (this != &o) {
    close();
    activity_ = std::move(o.activity_);
  }
  return *this;
}

void HumanWait::close() {
  if (auto a = std::exchange(activity_, nullptr)) a->end_human();
}

}  // namespace reda_vovu_zira::acp::deadlines
