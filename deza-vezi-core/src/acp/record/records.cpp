/*
 * Implements construction, the commit step that every `change` ends with, and the state,
 * retention, install and session-usage operations of Records. A changing operation copies the
 * state, edits the copy in a lambda, then calls `commit`. `commit` writes the copy through the
 * journal when there is one, and adopts it only after that write succeeds. A failed write is kept
 * in `state_.failure`, which `change` and `look` return for every later call.
 */
#include "acp/record/records.hpp"

#include <fmt/format.h>

#include "acp/record/clock.hpp"

namespace reda_vovu_zira::acp::record {

std::string journal_failed(std::string_view write_error) {
  return fmt::format("acp_journal_failed: {}; restart the node after restoring storage", write_error);
}

Records::Records(std::optional<journal::Journal> journal, State state)
    : journal_(std::move(journal)), state_(std::move(state)) {
  // The given state may already hold entries read back by the journal, so `window_bytes_` must be
  // counted from it at once.
  recount_windows();
}

std::shared_ptr<Records> Records::in_memory() { return std::make_shared<Records>(std::nullopt, State{}); }

Status Records::commit(State& copy) {
  copy.raise_version_for_members();
  // A copy equal to the current state succeeds without writing anything or recounting windows.
  if (copy == state_) return {};
  if (journal_) {
    auto written = journal_->write(copy);
    if (!written.ok()) {
      // The failure goes on `state_`, not on the discarded copy, so the state stays as it was
      // before the write but refuses all later work.
      state_.failure = journal_failed(written.error());
      return fail(*state_.failure);
    }
  }
  state_ = std::move(copy);
  // The adopted copy may have added or dropped replay windows, so their byte total is counted
  // again.
  recount_windows();
  return {};
}

State Records::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Records::set_retention_limits(const context::retention::Limits& limits) {
  std::lock_guard lock(mu_);
  retention_ = limits;
}

Status Records::install(State state) {
  // The whole state is replaced inside `change`, so a stored failure is answered first and an
  // unchanged state writes nothing.
  DV_TRY(change<bool>(false, [&](State& copy) -> Result<bool> {
    copy = std::move(state);
    return true;
  }));
  return {};
}

Status Records::start_session(std::string_view result_id, const usage::SessionUsage& usage) {
  if (!usage.valid()) return fail("acp_usage_invalid: invalid session metadata");
  auto account = std::make_shared<const usage::SessionUsage>(usage);
  DV_TRY_ASSIGN(bool found, change<bool>(false, [&](State& copy) -> Result<bool> {
    auto at = running(copy.entries, result_id);
    // A turn that is not running leaves the copy unedited, so `commit` writes nothing, and the
    // missing turn is reported as a failure after `change` returns.
    if (!at) return false;
    Entry& e = copy.entries[*at].edit();
    e.started = now_ms();
    e.session = account;
    return true;
  }));
  if (!found) return fail("acp_journal_failed: turn disappeared before dispatch");
  return {};
}

Status Records::observe(std::string_view result_id, const usage::SessionUsage& usage) {
  if (!usage.valid()) return fail("acp_usage_invalid: invalid session metadata");
  auto account = std::make_shared<const usage::SessionUsage>(usage);
  DV_TRY(change<bool>(false, [&](State& copy) -> Result<bool> {
    auto at = running(copy.entries, result_id);
    if (!at) return false;
    const Entry& current = *copy.entries[*at];
    // The same account leaves the copy unedited, so `commit` can find it equal and skip the write;
    // unlike `start_session`, a missing turn is success.
    if (current.session && *current.session == *account) return true;
    copy.entries[*at].edit().session = account;
    return true;
  }));
  return {};
}

}  // namespace reda_vovu_zira::acp::record
