// The turn table of one agent generation: admits prompt turns (at most 64
// tracked at once), lets at most `parallelism` of them run a prompt at the
// same time, and cancels the turns of a conversation. Starting a prompt and
// cancelling it are serialized on the same locks, so a cancel either comes
// before "session/prompt" (and nothing is sent) or after it (and exactly one
// "session/cancel" follows).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/approval/approvals.hpp"
#include "acp/turns/control.hpp"
#include "result.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::acp::proto {
class Peer;
}

namespace reda_vovu_zira::acp::turns {

struct Limits {
  std::size_t max_tracked = 64;
};

namespace detail {
// Conversation key -> the Controls of its tracked turns, in admission order.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Control>>> turns;
  std::size_t tracked = 0;
};
}  // namespace detail

// One admitted turn, owned by the task that runs it. Dropping it ends the
// turn: Closed, cancel flag set, its permission requests ended, its Control
// out of the table.
class Admission {
 public:
  Admission(std::string key, std::shared_ptr<Control> control, std::shared_ptr<detail::Table> table,
            std::shared_ptr<approval::Approvals> approvals)
      : key_(std::move(key)), control_(std::move(control)), table_(std::move(table)), approvals_(std::move(approvals)) {}
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&& o) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { end(); }

  [[nodiscard]] const std::shared_ptr<Control>& control() const noexcept { return control_; }
  [[nodiscard]] const std::string& key() const noexcept { return key_; }

  // Runs `action` (returning Result<V>) at most once, under the turn
  // table's lock and the Control's phase lock, unless the turn is already
  // cancelled. Result: the action's error text; nothing (not started, the
  // action was not run); or the action's value, the phase then Prompted with
  // `session_id`. The action must not wait.
  template <typename F>
  auto start(std::string session_id, F&& action)
      -> Result<std::optional<typename std::invoke_result_t<F&>::value_type>> {
    using V = typename std::invoke_result_t<F&>::value_type;
    std::lock_guard table_lock(table_->mu);
    std::lock_guard phase_lock(control_->phase_mu_);
    if (control_->is_cancelled()) return std::optional<V>();
    auto value = action();
    if (!value.ok()) return std::move(value).take_error();
    control_->phase_ = Prompted{std::move(session_id)};
    return std::optional<V>(std::move(value).value());
  }

  // Cancels this turn (see Control); error: the peer's text, unprefixed.
  Status cancel(proto::Peer& peer);

 private:
  void end() noexcept;

  std::string key_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<detail::Table> table_;
  std::shared_ptr<approval::Approvals> approvals_;
};

class Turns {
 public:
  // `parallelism` absent or 0 gives one permit.
  explicit Turns(std::optional<std::uint32_t> parallelism, Limits limits = {});

  // A new turn of the conversation `key`; error "ACP turn admission capacity
  // exceeded" when 64 turns are tracked.
  Result<Admission> admit(std::string key, std::shared_ptr<approval::Approvals> approvals);

  // Waits for one of the `parallelism` permits; hold it until the turn ends.
  boost::asio::awaitable<std::optional<rt::Permit>> enter() const;
  // One permit at once, or nothing when none is free or turns wait for one.
  [[nodiscard]] std::optional<rt::Permit> try_enter() const;

  // Cancels every tracked turn of the conversation, in admission order; the
  // last failure to queue "session/cancel" is returned as "cancel: {}". A key
  // without turns succeeds and sends nothing.
  Status cancel(std::string_view key, approval::Approvals& approvals, proto::Peer& peer) const;

  // Turns tracked now (in all conversations).
  [[nodiscard]] std::size_t tracked() const;
  [[nodiscard]] std::uint32_t permits() const noexcept { return permits_; }

 private:
  Limits limits_;
  std::uint32_t permits_;
  rt::Semaphore limit_;
  std::shared_ptr<detail::Table> table_;
};

}  // namespace reda_vovu_zira::acp::turns
