/*
 * Implements the table of waiting requests. terminate_with and complete move reply senders out of
 * the table under its lock and send to them only after the lock is released. RequestGuard takes an
 * abandoned request's entry out, and Response releases its guard as soon as an outcome is settled.
 */
#include "acp/proto/pending.hpp"

#include <vector>

namespace reda_vovu_zira::acp::proto {

std::unique_lock<std::mutex> lock_pending(PendingState& state) { return std::unique_lock<std::mutex>(state.mu); }

void terminate_with(PendingState& state, std::string text) {
  std::unordered_map<std::int64_t, rt::OneShotSender<Reply>> waiting;
  {
    std::lock_guard lk(state.mu);
    if (state.ended) return;
    state.ended = true;
    state.failure = text;
    waiting.swap(state.requests);
  }
  // Wake-ups happen outside the lock: waking a dropped caller may run its
  // guards, which take the same lock.
  state.ended_signal.cancel();
  // Every waiter gets its own fail(text); the swap left the table empty, so a later complete() or
  // guard release finds nothing.
  for (auto& [id, slot] : waiting) slot.send(Reply(fail(text)));
}

void complete(PendingState& state, std::int64_t id, Reply reply) {
  std::optional<rt::OneShotSender<Reply>> slot;
  {
    std::lock_guard lk(state.mu);
    auto it = state.requests.find(id);
    // An id that was abandoned, already failed or never registered ends here, and its reply is
    // discarded.
    if (it == state.requests.end()) return;
    slot.emplace(std::move(it->second));
    state.requests.erase(it);
  }
  slot->send(std::move(reply));
}

RequestGuard& RequestGuard::operator=(RequestGuard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void RequestGuard::release() noexcept {
  if (!state_) return;
  std::optional<rt::OneShotSender<Reply>> slot;
  {
    std::lock_guard lk(state_->mu);
    // The sender is moved out so it is destroyed only after the lock is released, as in
    // terminate_with and complete.
    auto it = state_->requests.find(id_);
    if (it != state_->requests.end()) {
      slot.emplace(std::move(it->second));
      state_->requests.erase(it);
    }
  }
  state_.reset();
}

asio::awaitable<Result<json::Json>> Response::receive() {
  auto got = co_await reply_.recv();
  co_return settle(std::move(got));
}

std::optional<Result<json::Json>> Response::try_take() {
  auto got = reply_.try_recv();
  // No reply and the slot is still open: not settled yet. A closed slot without a reply falls
  // through to settle, which reports kProcessEnded.
  if (!got && !reply_.closed()) return std::nullopt;
  return settle(std::move(got));
}

Result<json::Json> Response::settle(std::optional<Reply> got) {
  // Released first, so the entry is gone whether a reply came or the slot closed empty.
  guard_.release();
  if (!got) return fail(std::string(kProcessEnded));
  return std::move(*got);
}

}  // namespace reda_vovu_zira::acp::proto
