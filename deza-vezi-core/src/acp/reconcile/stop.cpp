/*
 * Moves generations from the running-agent table into failure records and settles their stops.
 * Each function locks the agents table before the errors table in a LockOrder, rewrites both, and
 * unlocks before awaiting settle_stop. settle_stop stops the generation and then re-locks only the
 * errors table to apply the outcome to a record of that same generation. Records that get replaced
 * are moved into locals and destroyed only after the locks are gone. shutdown_all also holds the
 * reconcile lock across all of its stops.
 */
#include "acp/reconcile/stop.hpp"

#include <map>
#include <utility>
#include <vector>

#include "acp/agent/agent.hpp"

namespace reda_vovu_zira::acp::reconcile::stop {

namespace asio = boost::asio;

asio::awaitable<bool> settle_stop(std::string id, AgentPtr agent) {
  // Awaited with no table lock held; the record is looked up only afterwards, so one replaced
  // meanwhile by another generation is left untouched.
  auto stopped = co_await agent::Agent::stop(agent, id);
  std::optional<Retiring> finished;  // released after the table lock
  LockOrder order;
  auto table = co_await lock_errors(order);
  if (auto it = table->find(id); it != table->end() && it->second.generation == agent->generation) {
    auto& record = it->second;
    if (stopped.ok()) {
      if (record.retiring) {
        finished = std::move(record.retiring);
        record.retiring.reset();
        // Only a Remove action drops the record; any other action leaves it in place without its
        // retirement.
        if (finished->after.is_remove()) table->erase(it);
      }
    } else if (record.retiring) {
      // A failed stop keeps the retirement in the record, with the error text attached.
      record.retiring->cleanup_error = stopped.error();
    }
  }
  table.unlock();
  co_return stopped.ok();
}

Failed stopping_record(const AgentPtr& agent, AfterStop after) {
  Failed record;
  record.identity.spec = agent->spec;
  record.identity.args = agent->spec.args;
  record.identity.directory = agent->spec.directory();
  // stop_configured sets this when it keeps a reason in the record.
  record.identity.from_config = false;
  record.generation = agent->generation;
  record.retiring = Retiring{agent, std::move(after), std::nullopt};
  record.stopping = true;
  record.message = "ACP agent stopping";
  return record;
}

asio::awaitable<bool> stop_configured(std::string id, std::optional<std::string> reason) {
  AgentPtr retiring;
  std::optional<Failed> replaced;
  LockOrder order;
  auto running = co_await lock_agents(order);
  auto failed = co_await lock_errors(order);
  // With a reason the record stays and carries it; without one it is marked stopping and goes with
  // a Remove once the retirement settles, or at once when nothing retires.
  auto action = [&] { return reason ? AfterStop::keep() : AfterStop::remove(); };
  if (auto it = running->find(id); it != running->end()) {
    AgentPtr generation = std::move(it->second);
    running->erase(it);
    // The old record is moved out so its destruction waits until replaced.reset(), after both
    // unlocks.
    if (auto old = failed->find(id); old != failed->end()) replaced = std::move(old->second);
    (*failed)[id] = stopping_record(generation, action());
  }
  // Applies both to the record just written and to one already there with a pending retirement; a
  // scheduled retry is dropped either way.
  if (auto it = failed->find(id); it != failed->end()) {
    auto& record = it->second;
    record.retry.reset();
    record.stopping = !reason;
    if (record.retiring) record.retiring->after = action();
    if (reason) {
      record.message = *reason;
      record.identity.from_config = true;
    }
    if (record.retiring) retiring = record.retiring->agent;
  }
  failed.unlock();
  running.unlock();
  replaced.reset();
  // A pending retirement decides the result; with none, a reasonless stop removes the record
  // directly and reports true.
  if (retiring) co_return co_await settle_stop(id, retiring);
  if (!reason) co_await remove_record(id);
  co_return true;
}

asio::awaitable<void> forget(std::string id, AgentPtr agent, std::string detail) {
  std::optional<Failed> replaced;
  {
    LockOrder order;
    auto running = co_await lock_agents(order);
    // Only the generation still registered under the id is recorded; a stale one skips the record
    // and is only stopped below.
    if (auto it = running->find(id); it != running->end() && it->second == agent) {
      auto failed = co_await lock_errors(order);
      running->erase(it);
      // The crash is counted first; after_failure turns that count into a retry or none, and
      // failure_notice words the message to match.
      auto counted = agent->recovery.crashed();
      auto desired = supervision::Desired::make(agent->recovery.config, agent->spec, agent->recovery.service);
      auto retry = supervision::after_failure(std::move(counted));
      const auto text = agent->generation_error(std::move(detail));
      Failed record;
      record.identity.spec = agent->spec;
      record.identity.args = agent->spec.args;
      record.identity.directory = agent->spec.directory();
      record.generation = agent->generation;
      // The restart action carries the desired spec and is applied only once settle_stop confirms
      // the stop.
      record.retiring = Retiring{agent, AfterStop::restart(std::move(desired)), std::nullopt};
      record.message = supervision::failure_notice(text, retry);
      record.retry = std::move(retry);
      if (auto old = failed->find(id); old != failed->end()) replaced = std::move(old->second);
      (*failed)[id] = std::move(record);
      failed.unlock();
    }
    running.unlock();
  }
  replaced.reset();
  (void)co_await settle_stop(id, agent);
}

asio::awaitable<std::optional<AgentPtr>> stop_running(std::string id, AfterStop after) {
  std::optional<Failed> replaced;
  AgentPtr generation;
  {
    LockOrder order;
    auto running = co_await lock_agents(order);
    auto failed = co_await lock_errors(order);
    if (auto it = running->find(id); it != running->end()) {
      generation = std::move(it->second);
      running->erase(it);
      if (auto old = failed->find(id); old != failed->end()) replaced = std::move(old->second);
      (*failed)[id] = stopping_record(generation, std::move(after));
    }
    failed.unlock();
    running.unlock();
  }
  replaced.reset();
  // Nothing ran under the id: no record was written and nothing is stopped.
  if (!generation) co_return std::nullopt;
  (void)co_await settle_stop(id, generation);
  co_return generation;
}

}  // namespace reda_vovu_zira::acp::reconcile::stop

namespace reda_vovu_zira::acp::reconcile {

boost::asio::awaitable<void> shutdown_all() {
  LockOrder order;
  auto held = co_await lock_reconcile(order);
  std::map<std::string, AgentPtr> stopping;
  // Retiring generations of ids that also run a newer one: stopped as well,
  // so that no process group of the node outlives this call; the record under
  // their id is the running generation's.
  std::vector<std::pair<std::string, AgentPtr>> beside;
  {
    // Receives the whole errors table; its records are destroyed when this block ends, after both
    // unlocks.
    FailedMap dropped;
    auto running = co_await lock_agents(order);
    auto failed = co_await lock_errors(order);
    for (auto& [id, agent] : *running) stopping.emplace(id, std::move(agent));
    running->clear();
    dropped.swap(*failed);
    // emplace refuses an id already taken by a running generation, so that id's retiring
    // generation goes to beside instead.
    for (auto& [id, record] : dropped)
      if (record.retiring && !stopping.emplace(id, record.retiring->agent).second)
        beside.emplace_back(id, record.retiring->agent);
    // Every id in stopping gets a fresh Remove record, so a confirmed stop leaves nothing behind.
    for (const auto& [id, agent] : stopping) (*failed)[id] = stop::stopping_record(agent, AfterStop::remove());
    failed.unlock();
    running.unlock();
  }
  // (Each stop is settled in turn, the running ones first.)
  for (const auto& entry : stopping) (void)co_await stop::settle_stop(entry.first, entry.second);
  // The record under each of these ids carries the running generation's number, so settle_stop's
  // generation check skips it and only the process is stopped.
  for (const auto& entry : beside) (void)co_await stop::settle_stop(entry.first, entry.second);
  // The reconcile lock is held until every stop above has settled.
  held.unlock();
}

}  // namespace reda_vovu_zira::acp::reconcile
