// The two process-wide agent tables: the running-agent table (agent id to the
// generation that runs under it) and the failure table (agent id to why it
// does not run, or what is still being cleaned up after it), their failure
// record, and the look-up every handler that addresses an agent goes through.
//
// Lock order in the whole process: the reconcile lock, then the running-agent
// table, then the failure table, released in reverse. Every taker passes a
// LockOrder through; debug builds assert the order on each acquisition.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "acp/proc_spec.hpp"
#include "acp/supervision/backoff.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::acp::agent {
class Agent;
}

namespace reda_vovu_zira::acp::reconcile {

using AgentPtr = std::shared_ptr<agent::Agent>;

// What the agent ran with, or was to run with, when its record was written.
struct Identity {
  std::optional<ProcSpec> spec;
  std::vector<std::string> args;
  std::optional<std::string> directory;
  // Written because of the configuration (a launch recipe that cannot be
  // built, or a stop with a stated reason): the sync does not compare `spec`.
  bool from_config = false;
};

// What follows a confirmed retirement.
struct AfterStop {
  struct Remove {};
  struct Keep {};
  struct Restart {
    std::unique_ptr<supervision::Desired> desired;
  };
  std::variant<Remove, Keep, Restart> action;

  static AfterStop remove() { return AfterStop{Remove{}}; }
  static AfterStop keep() { return AfterStop{Keep{}}; }
  static AfterStop restart(supervision::Desired d) {
    return AfterStop{Restart{std::make_unique<supervision::Desired>(std::move(d))}};
  }
  [[nodiscard]] bool is_remove() const { return std::holds_alternative<Remove>(action); }
  [[nodiscard]] bool is_keep() const { return std::holds_alternative<Keep>(action); }
  // The boxed configuration of a Restart, else null.
  [[nodiscard]] const supervision::Desired* desired() const {
    auto* r = std::get_if<Restart>(&action);
    return r ? r->desired.get() : nullptr;
  }
  AfterStop copy() const {
    if (auto* d = desired()) return restart(*d);
    return AfterStop{is_remove() ? decltype(action)(Remove{}) : decltype(action)(Keep{})};
  }
};

// A generation whose retirement is pending; the record keeps it alive.
struct Retiring {
  AgentPtr agent;
  AfterStop after;
  std::optional<std::string> cleanup_error;

  Retiring copy() const { return Retiring{agent, after.copy(), cleanup_error}; }
};

// The failure record of one agent id.
struct Failed {
  Identity identity;
  std::optional<std::uint64_t> generation;
  std::optional<Retiring> retiring;
  std::optional<supervision::Retry> retry;
  bool stopping = false;  // left by a stop the node asked for; never delays a start
  std::string message;

  // While a retirement's cleanup failed:
  // "acp_agent_cleanup_failed: {}; waiting for the previous process group to retire";
  // otherwise the message.
  [[nodiscard]] std::string diagnostic() const;
  // A deep copy; a retiring generation is shared, not copied.
  [[nodiscard]] Failed copy() const;
};

using AgentMap = std::unordered_map<std::string, AgentPtr>;
using FailedMap = std::unordered_map<std::string, Failed>;

// Which of the three locks a task holds, threaded through the calls that take
// them. Debug builds assert that no lock is taken while a later one is held.
class LockOrder {
 public:
  enum Level : unsigned { reconcile_lock = 0, agents_lock = 1, errors_lock = 2 };
  void enter(Level l);
  void leave(Level l);
  [[nodiscard]] bool holds(Level l) const { return (mask_ >> l) & 1U; }

 private:
  unsigned mask_ = 0;
};

// A held table lock and the table it guards; releasing it updates the order.
template <typename Map>
class TableGuard {
 public:
  TableGuard(rt::MutexGuard g, Map& map, LockOrder& order, LockOrder::Level level)
      : guard_(std::move(g)), map_(&map), order_(&order), level_(level) {}
  TableGuard(TableGuard&& o) noexcept
      : guard_(std::move(o.guard_)), map_(o.map_), order_(std::exchange(o.order_, nullptr)), level_(o.level_) {}
  TableGuard& operator=(TableGuard&&) = delete;
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
  ~TableGuard() { unlock(); }

  void unlock() {
    if (!order_) return;
    guard_.unlock();
    order_->leave(level_);
    order_ = nullptr;
  }
  Map& operator*() const { return *map_; }
  Map* operator->() const { return map_; }

 private:
  rt::MutexGuard guard_;
  Map* map_;
  LockOrder* order_;
  LockOrder::Level level_;
};

using AgentsGuard = TableGuard<AgentMap>;
using ErrorsGuard = TableGuard<FailedMap>;

// The reconcile lock held (see supervision/reconcile_lock.hpp).
class ReconcileGuard {
 public:
  ReconcileGuard(rt::MutexGuard g, LockOrder& order) : guard_(std::move(g)), order_(&order) {}
  ReconcileGuard(ReconcileGuard&& o) noexcept : guard_(std::move(o.guard_)), order_(std::exchange(o.order_, nullptr)) {}
  ReconcileGuard& operator=(ReconcileGuard&&) = delete;
  ReconcileGuard(const ReconcileGuard&) = delete;
  ReconcileGuard& operator=(const ReconcileGuard&) = delete;
  ~ReconcileGuard() { unlock(); }
  void unlock() {
    if (!order_) return;
    guard_.unlock();
    order_->leave(LockOrder::reconcile_lock);
    order_ = nullptr;
  }

 private:
  rt::MutexGuard guard_;
  LockOrder* order_;
};

// The running-agent and failure tables (created on first use).
struct AgentsCell {
  rt::Mutex mu;
  AgentMap map;
};
struct ErrorsCell {
  rt::Mutex mu;
  FailedMap map;
};
AgentsCell& agents_cell();
ErrorsCell& errors();

boost::asio::awaitable<ReconcileGuard> lock_reconcile(LockOrder& order);
std::optional<ReconcileGuard> try_lock_reconcile(LockOrder& order);
boost::asio::awaitable<AgentsGuard> lock_agents(LockOrder& order);
boost::asio::awaitable<ErrorsGuard> lock_errors(LockOrder& order);

// Writes a plain record under `id` (no retirement, `stopping` clear), keeping
// the generation number of the record it replaces.
boost::asio::awaitable<void> record_down(std::string id, Identity identity, std::string message,
                                         std::optional<supervision::Retry> retry);

// Removes the record under `id`, if any (released after the lock).
boost::asio::awaitable<void> remove_record(std::string id);

// An agent a pass about to run, or running, has yet to handle. Without a
// refusal the pass will launch it: while nothing runs under the id, its
// status row reads "starting". With one, the pass refuses its entry before
// any launch: the row reads the refusal, as the pass will record it.
struct Mark {
  std::string id;
  std::optional<std::string> refusal;
  // The entry's arguments and working directory, for the row of a refusal.
  std::vector<std::string> args;
  std::optional<std::string> directory;
};

// The marks of the pass. Not a lock of the order above; taken only for a
// moment. set_marks replaces them all.
void set_marks(std::vector<Mark> marks);
void end_mark(const std::string& id);
[[nodiscard]] std::vector<Mark> marks();

// The generation running under `id` (whatever its health), else the record's
// diagnostic, else "no such ACP agent running: {id}".
boost::asio::awaitable<Result<AgentPtr>> lookup(std::string id);

}  // namespace reda_vovu_zira::acp::reconcile
