/*
 * Builds the agent status rows and the two yes/no checks. agents() locks the running-agent table,
 * then the failure table, in one LockOrder. It merges their ids with the pending marks into a
 * single ordered set. row_of fills each row from the running generation when there is one,
 * otherwise from the failure record. Marks then overwrite rows of ids with no running generation.
 * any_running reads only the running table, and any_starting reads only the marks.
 */
#include "acp/reconcile/agents.hpp"

#include <algorithm>
#include <set>

#include "acp/agent/agent.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp::reconcile {

namespace asio = boost::asio;

namespace {

types::AcpAgentStatus row_of(const std::string& id, agent::Agent* running, const Failed* record) {
  types::AcpAgentStatus row;
  row.id = id;
  // The spec the failure record kept, if any; it supplies the auth profile and permission where
  // the running spec or the record lacks them.
  const ProcSpec* kept = record && record->identity.spec ? &*record->identity.spec : nullptr;
  if (running) {
    auto failure = running->failure();
    row.generation = running->generation;
    row.name = running->name;
    row.auth_methods = running->auth_methods;
    // The running generation's own failure text wins over the record's diagnostic; with neither,
    // error stays empty.
    if (failure) row.error = failure;
    else if (record) row.error = record->diagnostic();
    row.agent_info = running->adapter;
    row.runtime = running->runtime_note;
    row.auth_profile_id = running->spec.auth_profile_id;
    if (!row.auth_profile_id && kept) row.auth_profile_id = kept->auth_profile_id;
    row.permission = std::string(running->spec.permission.name());
    row.pin = catalog::pin::pin_of(running->spec.args);
    row.cwd = running->spec.directory();
    row.pid = running->process_id;
    row.parallelism = running->spec.parallelism;
    // A generation that reports a failure still fills every field but is not counted as running.
    row.running = !running->failure();
    return row;
  }
  row.name = id;
  row.running = false;
  // An id known only from a mark: just its name and running false; agents() adds the mark's text.
  if (!record) return row;
  row.generation = record->generation;
  row.error = record->diagnostic();
  if (kept) {
    row.auth_profile_id = kept->auth_profile_id;
    row.permission = std::string(kept->permission.name());
  }
  // Pin and cwd come from the record's identity, not from the optional kept spec.
  row.pin = catalog::pin::pin_of(record->identity.args);
  row.cwd = record->identity.directory;
  return row;
}

}  // namespace

asio::awaitable<std::vector<types::AcpAgentStatus>> agents() {
  LockOrder order;
  auto running = co_await lock_agents(order);
  auto failed = co_await lock_errors(order);
  const auto pending = marks();
  // One set, so an id present in marks, running table and failure table still gives a single row.
  std::set<std::string> ids;
  for (const auto& m : pending) ids.insert(m.id);
  for (const auto& [id, agent] : *running) ids.insert(id);
  for (const auto& [id, record] : *failed) ids.insert(id);
  std::vector<types::AcpAgentStatus> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    auto r = running->find(id);
    auto f = failed->find(id);
    rows.push_back(row_of(id, r == running->end() ? nullptr : r->second.get(), f == failed->end() ? nullptr : &f->second));
    // Marks never override a row backed by a running generation.
    if (r != running->end()) continue;
    auto m = std::find_if(pending.begin(), pending.end(), [&](const Mark& mark) { return mark.id == id; });
    if (m == pending.end()) continue;
    auto& row = rows.back();
    if (m->refusal) {
      // The refusal the pass is about to record, as its record will read.
      row.error = *m->refusal;
      row.pin = catalog::pin::pin_of(m->args);
      row.cwd = m->directory;
    } else {
      // A launch still to come or in progress: nothing runs under the id yet.
      row.error = std::string(kStarting);
    }
  }
  // Released in the reverse of the order taken.
  failed.unlock();
  running.unlock();
  co_return rows;
}

asio::awaitable<bool> any_running() {
  LockOrder order;
  auto running = co_await lock_agents(order);
  for (const auto& [id, agent] : *running)
    if (!agent->failure()) co_return true;
  co_return false;
}

// Reads the marks alone and takes no table lock, so it needs no await.
bool any_starting() {
  const auto pending = marks();
  return std::any_of(pending.begin(), pending.end(), [](const Mark& m) { return !m.refusal; });
}

}  // namespace reda_vovu_zira::acp::reconcile
