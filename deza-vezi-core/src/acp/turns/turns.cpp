/*
 * Admission and removal of turns in the shared table, and cancels by conversation key. Turns and
 * every Admission it hands out share the table, so a turn can still leave it after Turns is gone.
 * The table's mutex guards the map and the tracked count together.
 */
#include "acp/turns/turns.hpp"

#include <algorithm>

#include "acp/proto/peer.hpp"

namespace reda_vovu_zira::acp::turns {

// The turn this Admission held is ended before it takes over the other's; the moved-from one is
// left with no Control, so its destructor does nothing.
Admission& Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    end();
    key_ = std::move(o.key_);
    control_ = std::move(o.control_);
    table_ = std::move(o.table_);
    approvals_ = std::move(o.approvals_);
  }
  return *this;
}

Status Admission::cancel(proto::Peer& peer) { return control_->cancel(peer, *approvals_); }

void Admission::end() noexcept {
  if (!control_) return;
  // Taking the Control out turns a second end into a no-op. close runs before the table lock is
  // taken, so the phase lock is never held while waiting for the table lock, which is the reverse
  // of start's order.
  auto control = std::move(control_);
  control->close(*approvals_);
  std::lock_guard lk(table_->mu);
  auto it = table_->turns.find(key_);
  if (it == table_->turns.end()) return;
  auto& list = it->second;
  // Controls are matched by identity: tracked drops by the number removed, and a key left with no
  // turns leaves the map.
  auto gone = std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == control.get(); });
  table_->tracked -= static_cast<std::size_t>(list.end() - gone);
  list.erase(gone, list.end());
  if (list.empty()) table_->turns.erase(it);
}

// An absent or 0 parallelism gives 1 permit, while 8 gives 8; the semaphore starts with that
// count.
Turns::Turns(std::optional<std::uint32_t> parallelism, Limits limits)
    : limits_(limits),
      permits_(parallelism && *parallelism != 0 ? *parallelism : 1),
      limit_(permits_),
      table_(std::make_shared<detail::Table>()) {}

Result<Admission> Turns::admit(std::string key, std::shared_ptr<approval::Approvals> approvals) {
  std::lock_guard lk(table_->mu);
  if (table_->tracked >= limits_.max_tracked) return fail("ACP turn admission capacity exceeded");
  auto control = std::make_shared<Control>();
  table_->turns[key].push_back(control);
  table_->tracked += 1;
  return Admission(std::move(key), std::move(control), table_, std::move(approvals));
}

boost::asio::awaitable<std::optional<rt::Permit>> Turns::enter() const {
  co_return co_await limit_.acquire();
}

std::optional<rt::Permit> Turns::try_enter() const { return limit_.try_acquire(); }

Status Turns::cancel(std::string_view key, approval::Approvals& approvals, proto::Peer& peer) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->turns.find(std::string(key));
  // The table lock is held for the whole loop, so no turn of this key is admitted or removed
  // meanwhile; a failed notification does not stop the later cancels.
  if (it == table_->turns.end()) return {};
  Status out;
  for (const auto& control : it->second) {
    auto sent = control->cancel(peer, approvals);
    if (!sent.ok()) out = fail("cancel: {}", sent.error());
  }
  return out;
}

std::size_t Turns::tracked() const {
  std::lock_guard lk(table_->mu);
  return table_->tracked;
}

}  // namespace reda_vovu_zira::acp::turns
