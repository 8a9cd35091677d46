// The conversation slots of a generation: one slot per conversation key, a
// single-value cell that an opening task fills once with the opened session
// or an error text, shared by every caller waiting for that conversation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "acp/agent/session.hpp"
#include "result.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace reda_vovu_zira::acp::agent {

using SlotResult = std::variant<std::shared_ptr<Session>, std::string>;

struct SessionSlot {
  // A slot whose opening is still running.
  SessionSlot();

  // The opened session; none while opening or after a failure.
  [[nodiscard]] std::shared_ptr<Session> ready() const;
  // Publishes `result` unless a result is already there (the first wins).
  void complete(SlotResult result) const;
  // The result, once there is one.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<Session>>> wait() const;

  rt::WatchSender<std::optional<SlotResult>> cell;
  // The opening task that fills the slot (set under the slot-map lock).
  rt::Task opener;
};

// Publishes "session opener stopped before completion" into its slot when
// destroyed, which counts only if the opening published nothing.
class OpeningGuard {
 public:
  explicit OpeningGuard(std::shared_ptr<SessionSlot> slot) : slot_(std::move(slot)) {}
  OpeningGuard(const OpeningGuard&) = delete;
  OpeningGuard& operator=(const OpeningGuard&) = delete;
  ~OpeningGuard();

 private:
  std::shared_ptr<SessionSlot> slot_;
};

inline constexpr std::string_view kClosedWhileOpening = "session closed while it was opening";
inline constexpr std::string_view kContextLost =
    "acp_session_context_lost: conversation has no retained dossier; explicitly open it with its instructions and "
    "settings before prompting";

using SlotMap = std::map<std::string, std::shared_ptr<SessionSlot>, std::less<>>;

namespace sessions {

// The Released session of the map that nobody else holds and that was used
// least recently (the slot-map lock is held by the caller).
boost::asio::awaitable<std::optional<std::tuple<Clock::time_point, std::string, std::shared_ptr<Session>>>>
least_recent_released(const SlotMap& slots);

}  // namespace sessions

}  // namespace reda_vovu_zira::acp::agent
