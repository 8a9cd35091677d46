/*
 * Cancel and close of one turn's Control. Both set the cancel flag under the phase lock, which
 * orders them against Admission::start. Both then end the turn's waiting permission requests
 * through Approvals.
 */
#include "acp/turns/control.hpp"

#include "acp/approval/approvals.hpp"
#include "acp/proto/peer.hpp"

namespace reda_vovu_zira::acp::turns {

Control::Control() : activity_(deadlines::Activity::create()) {}

std::chrono::steady_clock::time_point Control::cancelled_at() const {
  std::lock_guard lk(cancelled_at_mu_);
  // A turn ended by close alone has no recorded instant, so this gives the current time.
  return cancelled_at_.value_or(std::chrono::steady_clock::now());
}

std::optional<std::string> Control::session_id() const {
  std::lock_guard lk(session_mu_);
  return session_;
}

void Control::set_session(std::string session_id) {
  std::lock_guard lk(session_mu_);
  session_ = std::move(session_id);
}

Phase Control::phase() const {
  std::lock_guard lk(phase_mu_);
  return phase_;
}

Status Control::cancel(proto::Peer& peer, approval::Approvals& approvals) {
  Status sent;
  {
    std::lock_guard phase_lock(phase_mu_);
    if (!std::holds_alternative<Closed>(phase_) && !is_cancelled()) {
      {
        // The instant is recorded before the flag is set, so any reader that sees the flag set
        // already finds the instant.
        std::lock_guard lk(cancelled_at_mu_);
        cancelled_at_ = std::chrono::steady_clock::now();
      }
      cancel_.cancel();
      if (const auto* prompted = std::get_if<Prompted>(&phase_)) {
        json::Json params = json::Json::object();
        params["sessionId"] = prompted->session_id;
        sent = peer.notify("session/cancel", std::move(params));
      }
    }
  }
  // This runs after the phase lock is released, and also for a turn that was already cancelled or
  // closed.
  approvals.cancel(*this);
  return sent;
}

void Control::close(approval::Approvals& approvals) {
  {
    std::lock_guard phase_lock(phase_mu_);
    phase_ = Closed{};
    cancel_.cancel();
  }
  approvals.cancel(*this);
}

}  // namespace reda_vovu_zira::acp::turns
