/*
 * Keeps the table of waiting permission requests. register_for creates a Slot, stores its
 * ReplySender under the request id, and gives the caller a Waiter holding the same Slot. The
 * Waiter blocks on the Slot's condition variable. resolve removes the entry and sends the answer.
 * cancel and abandon remove entries whose senders then close, waking their waiters with nothing.
 * Each removed Pending is destroyed only after mu_ is released, so a slot's lock is never taken
 * while the table lock is held.
 */
#include "acp/approval/approvals.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acp/turns/control.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::approval {

namespace detail {

// Shared by one ReplySender and one Waiter. `mu` guards all three fields, and `answer` holds at
// most one option id.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
  bool closed = false;    // the sender is gone
  bool gave_up = false;   // the waiter is gone
};

}  // namespace detail

namespace {

std::shared_ptr<spdlog::logger> approvals_log() {
  static auto l = log::get("reda_vovu_zira::acp::approval");
  return l;
}

}  // namespace

// Closes the current slot first, so a waiter on a replaced slot wakes with no answer.
ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    close();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

bool ReplySender::send(std::string option_id) {
  if (!slot_) return false;
  {
    std::lock_guard lk(slot_->mu);
    // The first answer stands. A second send, or one after the waiter has gone, returns false.
    if (slot_->gave_up || slot_->answer) return false;
    slot_->answer = std::move(option_id);
  }
  slot_->cv.notify_all();
  return true;
}

void ReplySender::close() noexcept {
  if (!slot_) return;
  {
    std::lock_guard lk(slot_->mu);
    slot_->closed = true;
  }
  slot_->cv.notify_all();
  // `closed` is set even after an answer was sent; the waiter still takes that answer because it
  // reads `answer` either way.
  slot_.reset();
}

Waiter::~Waiter() {
  // A moved-from Waiter has a null table and does nothing.
  if (!table_) return;
  if (receiver_) {
    std::lock_guard lk(receiver_->mu);
    receiver_->gave_up = true;
  }
  table_->forget(request_id_, receiver_.get());
}

std::optional<std::string> Waiter::wait() && {
  // The local copy's destructor runs on return, marking gave_up and removing the entry whatever
  // the outcome.
  Waiter self(std::move(*this));  // consumed: its drop leaves the table
  std::optional<std::string> out;
  {
    std::unique_lock lk(self.receiver_->mu);
    // Returns when an answer arrives, the sender closes, or limits().wait passes (300000 ms by
    // default). A timeout with no answer yields nothing.
    self.receiver_->cv.wait_for(lk, self.table_->limits().wait,
                                [&] { return self.receiver_->answer.has_value() || self.receiver_->closed; });
    out = std::move(self.receiver_->answer);
    self.receiver_->answer.reset();
  }
  return out;
}

std::shared_ptr<Approvals> Approvals::create(Limits limits) {
  return std::shared_ptr<Approvals>(new Approvals(limits));
}

std::optional<Waiter> Approvals::register_for(std::string request_id, std::shared_ptr<turns::Control> control) {
  auto slot = std::make_shared<detail::Slot>();
  Pending dropped;  // a replaced entry goes after the lock is released
  {
    std::lock_guard lk(mu_);
    // A cancelled turn gets no Waiter, and the caller falls back to its local policy.
    if (control && control->is_cancelled()) return std::nullopt;
    // With the default limit of 32, a 33rd request is refused, even one that would replace an
    // existing id.
    if (entries_.size() >= limits_.max_waiting) {
      approvals_log()->warn("acp: {} permission requests already waiting \u2014 answering this one from the local policy",
                     limits_.max_waiting);
      return std::nullopt;
    }
    Pending entry{ReplySender(slot), std::move(control)};
    auto [it, inserted] = entries_.try_emplace(request_id);
    // A duplicate id moves the old entry into `dropped`. Its sender closes at scope end and wakes
    // the old waiter empty-handed. That waiter's forget leaves the new entry alone because the
    // slots differ.
    if (!inserted) dropped = std::move(it->second);
    it->second = std::move(entry);
  }
  // shared_from_this keeps the table alive as long as any Waiter. It works because the private
  // constructor forces creation through create.
  return Waiter(std::move(slot), std::move(request_id), shared_from_this());
}

void Approvals::cancel(const turns::Control& control) {
  std::vector<Pending> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Matches by the Control's address, not by value.
      if (it->second.turn.get() == &control) {
        ended.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropping `ended` wakes each waiter with no answer.
}

void Approvals::resolve(std::string_view request_id, std::string option_id) {
  std::optional<Pending> entry;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request_id);
    if (it != entries_.end()) {
      entry.emplace(std::move(it->second));
      entries_.erase(it);
    }
  }
  if (!entry) {
    approvals_log()->debug("acp: permission answer for '{}' arrived with nobody waiting", request_id);
    return;
  }
  // The entry is already removed, so the sender's destruction wakes the waiter with no answer.
  if (entry->turn && entry->turn->is_cancelled()) return;
  entry->reply.send(std::move(option_id));
}

std::size_t Approvals::abandon() {
  std::map<std::string, Pending, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the table under the lock. The moved senders close when `all` leaves scope,
    // after the count is logged and returned.
    all.swap(entries_);
  }
  if (!all.empty())
    approvals_log()->info(
        "acp: {} permission request(s) fall back to the local policy \u2014 the link to Zolt ended while they were "
        "waiting",
        all.size());
  return all.size();
}

std::size_t Approvals::waiting() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void Approvals::forget(const std::string& request_id, const detail::Slot* slot) {
  std::optional<Pending> entry;
  std::lock_guard lk(mu_);
  auto it = entries_.find(request_id);
  // Only this waiter's own entry: a later registration under the same id stays.
  if (it != entries_.end() && it->second.reply.slot() == slot) {
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  // `entry` is declared before the lock, so it goes after the lock is released.
}

std::shared_ptr<Approvals> shared() {
  // Function-local static initialization happens once, even with concurrent first calls, and uses
  // the default Limits.
  static const std::shared_ptr<Approvals> table = Approvals::create();
  return table;
}

std::string fallback_request_id() {
  // The counter keeps ids of one thread apart: a request id names one waiting
  // question, and a repeated one would hand its answer to the wrong turn.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("perm-{}-{:x}-{}", ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()), n);
}

std::string new_request_id() {
  unsigned char bytes[12];
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues until all 12 arrive. EINTR is
  // retried, and any other error stops the loop.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A partly filled buffer is never used; the fallback id is returned instead.
  if (got < sizeof bytes) return fallback_request_id();
  std::string out = "perm-";
  // 12 bytes become 24 hex digits; for example, byte 0x0a adds "0a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace reda_vovu_zira::acp::approval

namespace reda_vovu_zira::acp {

void resolve_permission(std::string_view request_id, std::string option_id) {
  approval::shared()->resolve(request_id, std::move(option_id));
}

// The count returned by abandon is discarded here.
void abandon_permissions() { approval::shared()->abandon(); }

}  // namespace reda_vovu_zira::acp
