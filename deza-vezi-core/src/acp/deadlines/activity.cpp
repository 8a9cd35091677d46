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

Activity::Activity() : tx_(rt::watch<Snapshot>(Snapshot{0, Clock::now()}).first) {}

std::shared_ptr<Activity> Activity::create() { return std::shared_ptr<Activity>(new Activity()); }

void Activity::touch() {
  tx_.send_modify([](Snapshot& s) { s.last_activity = Clock::now(); });
}

HumanWait Activity::human() {
  tx_.send_modify([](Snapshot& s) {
    s.human_waits += 1;
    s.last_activity = Clock::now();
  });
  return HumanWait(shared_from_this());
}

void Activity::end_human() {
  tx_.send_modify([](Snapshot& s) {
    if (s.human_waits > 0) s.human_waits -= 1;
    s.last_activity = Clock::now();
  });
}

Snapshot Activity::snapshot() const { return tx_.borrow(); }

std::uint64_t Activity::version() const { return tx_.version(); }

boost::asio::awaitable<std::string> Activity::expired(Clock::time_point started, Clock::duration idle_limit,
                                                     Clock::duration hard_limit) const {
  auto self = shared_from_this();  // the tracker outlives its own wait
  const auto hard = plus(started, hard_limit);
  auto rx = tx_.subscribe();
  for (;;) {
    if (Clock::now() >= hard) co_return "hard timeout";
    const auto snap = rx.borrow_and_update();
    const auto idle = plus(snap.last_activity, idle_limit);
    const bool idle_first = snap.human_waits == 0 && idle < hard;
    const auto target = idle_first ? idle : hard;
    const char* reason = idle_first ? "idle timeout" : "hard timeout";
    if (Clock::now() < target) {
      auto woke = co_await rt::select(rx.changed(), rt::sleep_until(target));
      if (woke.index() == 0) {
        if (std::get<0>(woke)) continue;
        co_await rt::sleep_until(target);  // nothing can be published any more
      }
    }
    // The target passed: a publication that came meanwhile is looked at first.
    if (rx.has_changed()) continue;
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
