// The process-wide table of permission requests that wait for the answer of
// the person behind the service: registering one (at most 32 wait at once),
// waiting for its answer (at most 300 s, on a blocking thread), delivering the
// service's answer, ending the requests of a cancelled turn, and ending them
// all when the link to the service is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace reda_vovu_zira::acp::turns {
class Control;
}

namespace reda_vovu_zira::acp::approval {

struct Limits {
  std::size_t max_waiting = 32;
  std::chrono::milliseconds wait{300'000};
};

// The wait announced to the service with a forwarded request.
inline constexpr std::uint64_t kAnnouncedTimeoutMs = 300'000;

namespace detail {
struct Slot;
}

// The sending end of a request's answer channel (room for one answer).
// Dropping it without an answer wakes the waiter with no answer.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Puts the answer without waiting; false when a waiter already gave up.
  bool send(std::string option_id);
  [[nodiscard]] const detail::Slot* slot() const noexcept { return slot_.get(); }

 private:
  void close() noexcept;
  std::shared_ptr<detail::Slot> slot_;
};

// One waiting request.
struct Pending {
  ReplySender reply;
  std::shared_ptr<turns::Control> turn;  // the turn it belongs to, if any
};

class Approvals;

// Held by the deciding thread. Dropping it removes its request from the
// table if it is still there.
class Waiter {
 public:
  Waiter(std::shared_ptr<detail::Slot> receiver, std::string request_id, std::shared_ptr<Approvals> table)
      : receiver_(std::move(receiver)), request_id_(std::move(request_id)), table_(std::move(table)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Blocks the calling thread (a blocking-pool thread, never a runtime
  // worker) until the answer, the table's wait limit, or the end of the
  // request (cancelled turn, lost link): the chosen optionId, or nothing.
  std::optional<std::string> wait() &&;

  [[nodiscard]] const std::string& request_id() const noexcept { return request_id_; }

 private:
  std::shared_ptr<detail::Slot> receiver_;
  std::string request_id_;
  std::shared_ptr<Approvals> table_;
};

class Approvals : public std::enable_shared_from_this<Approvals> {
 public:
  static std::shared_ptr<Approvals> create(Limits limits = {});

  // Registers a request; nothing when the turn is already cancelled (without
  // a log line) or when max_waiting requests already wait (with a warning).
  std::optional<Waiter> register_for(std::string request_id, std::shared_ptr<turns::Control> control);

  // Ends the waiting requests of this turn (the same Control object).
  void cancel(const turns::Control& control);

  // Hands the service's answer to the waiting request; an answer for a
  // cancelled turn, or for nobody, is dropped.
  void resolve(std::string_view request_id, std::string option_id);

  // Ends every waiting request; returns how many there were.
  std::size_t abandon();

  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] const Limits& limits() const noexcept { return limits_; }

 private:
  friend class Waiter;
  explicit Approvals(Limits limits) : limits_(limits) {}
  void forget(const std::string& request_id, const detail::Slot* slot);

  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Pending, std::less<>> entries_;
};

// The one table of the process (created empty on first use).
std::shared_ptr<Approvals> shared();

// "perm-" and 24 lower-case hexadecimal digits from the system's random
// source; fallback_request_id() when that fails.
std::string new_request_id();
// "perm-{pid}-{thread}-{n}", n counting every fallback id of the process, so
// no two are ever the same.
std::string fallback_request_id();

}  // namespace reda_vovu_zira::acp::approval

namespace reda_vovu_zira::acp {

// The service answered a forwarded permission request.
void resolve_permission(std::string_view request_id, std::string option_id);

// The link to the service ended: every waiting request falls back to the
// local policy.
void abandon_permissions();

}  // namespace reda_vovu_zira::acp
