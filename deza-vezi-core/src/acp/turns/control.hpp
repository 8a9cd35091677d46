// The control block of one admitted prompt turn, shared by the task that runs
// it, the session it is bound to and its permission requests: the cancel flag
// (false until the first cancel or the end of the admission, then true for
// good), the time of the first cancel, the turn's session, whether
// "session/prompt" was sent, and the turn's activity tracker. `wait` races
// any wait of the turn against the cancel flag, which wins.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "acp/deadlines/activity.hpp"
#include "result.hpp"
#include "rt/cancel.hpp"
#include "rt/select.hpp"

namespace reda_vovu_zira::acp::proto {
class Peer;
}
namespace reda_vovu_zira::acp::approval {
class Approvals;
}

namespace reda_vovu_zira::acp::turns {

class Turns;
class Admission;

// Where a turn stands with respect to "session/prompt".
struct Admitted {};
struct Prompted {
  std::string session_id;  // where "session/prompt" was sent
};
struct Closed {};
using Phase = std::variant<Admitted, Prompted, Closed>;

class Control {
 public:
  Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  [[nodiscard]] bool is_cancelled() const { return cancel_.is_cancelled(); }
  // Completes once the cancel flag is set (at once if it is).
  [[nodiscard]] boost::asio::awaitable<void> cancelled() const { return cancel_.cancelled(); }

  // The instant of the first cancel; now when the turn was never cancelled.
  [[nodiscard]] std::chrono::steady_clock::time_point cancelled_at() const;

  [[nodiscard]] std::optional<std::string> session_id() const;
  void set_session(std::string session_id);

  [[nodiscard]] Phase phase() const;
  [[nodiscard]] const std::shared_ptr<deadlines::Activity>& activity() const noexcept { return activity_; }

  // The output of `op`, or nothing (false for void) when the turn is
  // cancelled first. A cancel already set wins, even over an `op` that is
  // ready at the same moment; a wait on a cancelled turn returns at once.
  template <typename T>
  boost::asio::awaitable<rt::Maybe<T>> wait(boost::asio::awaitable<T> op) const {
    if (is_cancelled()) co_return rt::Maybe<T>{};
    auto r = co_await rt::select(cancel_.cancelled(), std::move(op));
    if (r.index() == 0 || is_cancelled()) co_return rt::Maybe<T>{};
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return rt::Maybe<T>(std::get<1>(std::move(r)));
    }
  }

 private:
  friend class Turns;
  friend class Admission;

  // The cancel of this turn: under the phase lock, unless the admission has
  // ended or the turn is already cancelled, record the instant, set the flag
  // and, when "session/prompt" was sent, queue "session/cancel" for its
  // session; then end the turn's waiting permission requests in every case.
  // Error: the peer's text when the notification could not be queued.
  Status cancel(proto::Peer& peer, approval::Approvals& approvals);
  // The admission ended: Closed, flag set (the instant is not recorded).
  void close(approval::Approvals& approvals);

  rt::CancelToken cancel_;
  std::shared_ptr<deadlines::Activity> activity_;
  mutable std::mutex phase_mu_;  // serializes the start of the prompt with cancels
  Phase phase_ = Admitted{};
  mutable std::mutex session_mu_;
  std::optional<std::string> session_;
  mutable std::mutex cancelled_at_mu_;
  std::optional<std::chrono::steady_clock::time_point> cancelled_at_;
};

}  // namespace reda_vovu_zira::acp::turns
