/*
 * Holds the process-wide reconcile state: the reconcile lock, the running-agent and failure
 * tables, and the marks of a pass, each created on first use. Each table helper records its level
 * in the caller's LockOrder before waiting, so a debug build asserts on an out-of-order take
 * before it can block, and the returned guard clears that level on release. record_down and
 * remove_record move the old record out so it is destroyed only after the failure-table lock is
 * released. lookup reads both tables under their locks in the required order.
 */
#include "acp/reconcile/tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <mutex>

#include "acp/supervision/reconcile_lock.hpp"

namespace reda_vovu_zira::acp::supervision {

const rt::Mutex& reconcile_lock() {
  static const rt::Mutex lock;
  return lock;
}

}  // namespace reda_vovu_zira::acp::supervision

namespace reda_vovu_zira::acp::reconcile {

namespace asio = boost::asio;

std::string Failed::diagnostic() const {
  // A failed cleanup of a pending retirement outranks the stored message.
  if (retiring && retiring->cleanup_error)
    return fmt::format("acp_agent_cleanup_failed: {}; waiting for the previous process group to retire",
                       *retiring->cleanup_error);
  return message;
}

Failed Failed::copy() const {
  Failed out;
  out.identity = identity;
  out.generation = generation;
  // Retiring::copy shares the agent pointer but rebuilds AfterStop, so a Restart's boxed Desired
  // is duplicated.
  if (retiring) out.retiring = retiring->copy();
  out.retry = retry;
  out.stopping = stopping;
  out.message = message;
  return out;
}

void LockOrder::enter(Level l) {
  // Nothing at this level or after it may be held already.
  assert((mask_ >> l) == 0 && "ACP lock order: reconcile lock, running-agent table, failure table");
  // Example: holding the failure table (mask 4), entering agents_lock tests 4 >> 1 = 2 and
  // asserts; holding only the reconcile lock (mask 1), 1 >> 1 = 0 passes. Re-entering a held level
  // asserts too.
  mask_ |= 1U << l;
}

void LockOrder::leave(Level l) { mask_ &= ~(1U << l); }

AgentsCell& agents_cell() {
  static AgentsCell cell;
  return cell;
}

ErrorsCell& errors() {
  static ErrorsCell cell;
  return cell;
}

asio::awaitable<ReconcileGuard> lock_reconcile(LockOrder& order) {
  // Entered before awaiting, so an out-of-order take asserts instead of waiting.
  order.enter(LockOrder::reconcile_lock);
  auto g = co_await supervision::reconcile_lock().lock();
  co_return ReconcileGuard(std::move(g), order);
}

std::optional<ReconcileGuard> try_lock_reconcile(LockOrder& order) {
  auto g = supervision::reconcile_lock().try_lock();
  if (!g) return std::nullopt;
  // Entered only on success, so a failed try leaves the order unchanged.
  order.enter(LockOrder::reconcile_lock);
  return ReconcileGuard(std::move(*g), order);
}

asio::awaitable<AgentsGuard> lock_agents(LockOrder& order) {
  order.enter(LockOrder::agents_lock);
  auto& cell = agents_cell();
  auto g = co_await cell.mu.lock();
  co_return AgentsGuard(std::move(g), cell.map, order, LockOrder::agents_lock);
}

asio::awaitable<ErrorsGuard> lock_errors(LockOrder& order) {
  order.enter(LockOrder::errors_lock);
  auto& cell = errors();
  auto g = co_await cell.mu.lock();
  co_return ErrorsGuard(std::move(g), cell.map, order, LockOrder::errors_lock);
}

asio::awaitable<void> record_down(std::string id, Identity identity, std::string message,
                                  std::optional<supervision::Retry> retry) {
  LockOrder order;
  auto table = co_await lock_errors(order);
  std::optional<std::uint64_t> generation;
  // Only the generation number survives from the old record; retirement and stopping take their
  // defaults.
  if (auto it = table->find(id); it != table->end()) generation = it->second.generation;
  Failed record;
  record.identity = std::move(identity);
  record.generation = generation;
  record.retry = std::move(retry);
  record.message = std::move(message);
  // The previous record (and its share of a retiring generation) goes after
  // the lock is released.
  Failed previous;
  // Declared after the guard, this would be destroyed with the lock still held were it not for the
  // explicit unlock below.
  if (auto it = table->find(id); it != table->end()) previous = std::move(it->second);
  (*table)[id] = std::move(record);
  table.unlock();
}

asio::awaitable<void> remove_record(std::string id) {
  std::optional<Failed> removed;
  LockOrder order;
  auto table = co_await lock_errors(order);
  if (auto it = table->find(id); it != table->end()) {
    removed = std::move(it->second);
    table->erase(it);
  }
  table.unlock();
}

namespace {

struct Marks {
  std::mutex mu;
  std::vector<Mark> marks;  // few: the configured agents
};

Marks& marks_cell() {
  static auto* cell = new Marks;
  return *cell;
}

}  // namespace

void set_marks(std::vector<Mark> marks) {
  auto& cell = marks_cell();
  std::lock_guard lk(cell.mu);
  cell.marks = std::move(marks);
}

void end_mark(const std::string& id) {
  auto& cell = marks_cell();
  std::lock_guard lk(cell.mu);
  // Removes every mark with the id; an unknown id changes nothing.
  std::erase_if(cell.marks, [&](const Mark& m) { return m.id == id; });
}

std::vector<Mark> marks() {
  auto& cell = marks_cell();
  std::lock_guard lk(cell.mu);
  // Returns a copy, read by callers without the mutex.
  return cell.marks;
}

asio::awaitable<Result<AgentPtr>> lookup(std::string id) {
  LockOrder order;
  auto running = co_await lock_agents(order);
  // A running generation is returned whatever its health; the failure table is locked only when
  // none is found, still under the agents lock as the order requires.
  if (auto it = running->find(id); it != running->end()) co_return it->second;
  auto failed = co_await lock_errors(order);
  std::string text;
  if (auto it = failed->find(id); it != failed->end()) text = it->second.diagnostic();
  else text = fmt::format("no such ACP agent running: {}", id);
  failed.unlock();
  // Released in reverse order of taking.
  running.unlock();
  co_return fail(std::move(text));
}

}  // namespace reda_vovu_zira::acp::reconcile
