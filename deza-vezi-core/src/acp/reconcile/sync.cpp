/*
 * Brings agents in line with the configuration through the running-agent and failure tables.
 * sync_agents_with_profiles holds the reconcile lock, stops every known id that is no longer
 * configured and enabled, then hands each enabled entry to sync_configured_agent. That function
 * records entries whose launch recipe cannot be built and passes the rest to sync_agent, which
 * checks what runs and what the failure record allows before it launches a new generation.
 * mark_starting applies the same record checks ahead of a pass to set the status marks. A
 * process-wide cancel gate lets abandon_starts cut launches short, and each start reads the launch
 * limits under their own mutex.
 */
#include "acp/reconcile/sync.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "acp/agent/agent.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/supervision/generation.hpp"
#include "host/paths.hpp"
#include "log.hpp"
#include "rt/cancel.hpp"

namespace reda_vovu_zira::acp::reconcile {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> sync_log() {
  static auto l = log::get("reda_vovu_zira::acp::reconcile");
  return l;
}

std::mutex g_limits_mu;
agent::LaunchLimits& limits_cell() {
  static agent::LaunchLimits limits;
  return limits;
}

// Returns a copy taken under the mutex, so a start keeps the limits it began with even if
// set_launch_limits runs meanwhile.
agent::LaunchLimits launch_limits() {
  std::lock_guard lk(g_limits_mu);
  return limits_cell();
}

// Matches the 18-byte prefix "auth_profile_busy:", which kProfileBusy begins with, so records
// written by the refusal in sync_agent are recognised.
bool profile_busy(std::string_view message) { return message.substr(0, 18) == "auth_profile_busy:"; }

// The record asks for a profile change that is refused while it stands.
bool refuses_profile(const Failed& previous, const ProcSpec& spec) {
  // A record that stores no spec never refuses a change.
  return previous.identity.spec && profile_differs(*previous.identity.spec, spec);
}

// The record decides when `spec` may start again under its id: a failure of
// this very launch recipe (the supervision's back-off), or a refused profile
// change. A stop the node asked for never delays a start.
bool governs(const Failed& previous, const ProcSpec& spec) {
  if (previous.stopping) return false;
  // Example: a record left by a failed start of recipe R (from_config false, spec R) governs a new
  // start of R but not of a changed recipe; a profile-busy record governs any recipe.
  return (!previous.identity.from_config && previous.identity.spec && *previous.identity.spec == spec) ||
         profile_busy(previous.message);
}

// Whether a start that the record governs must still wait.
bool waits(const Failed& previous, std::chrono::steady_clock::time_point now) {
  // A governed record with no retry schedule waits with no end, so only a change of the record
  // lets the start go ahead.
  return !previous.retry || previous.retry->due > now;
}

// What abandon_starts cancels; lowered again by resume_starts.
rt::CancelGate& start_gate() {
  static auto* gate = new rt::CancelGate;
  return *gate;
}

// Taken just before each launch, so a launch begun after abandon_starts gets an already cancelled
// token.
rt::CancelToken abandon_token() { return start_gate().token(); }

}  // namespace

void abandon_starts() { start_gate().cancel(); }

void resume_starts() { start_gate().reset(); }

bool starts_abandoned() { return start_gate().cancelled(); }

asio::awaitable<void> mark_starting(std::vector<types::AcpAgentConfig> agents, std::vector<profile::Profile> profiles,
                                    host::Paths paths) {
  // As the pass takes them: the enabled agents, a later entry of an id
  // replacing an earlier one.
  std::map<std::string, types::AcpAgentConfig> configured;
  // insert_or_assign lets the last enabled entry of an id win, as in the pass; disabled entries
  // get no mark.
  for (auto& c : agents)
    if (c.enabled) configured.insert_or_assign(c.id, std::move(c));
  std::vector<std::pair<std::string, Result<ProcSpec>>> built;
  built.reserve(configured.size());
  // Recipes are built before any table lock is taken.
  for (const auto& [id, c] : configured) built.emplace_back(id, ProcSpec::with_profiles(c, paths, profiles));

  std::vector<Mark> marks;
  {
    // Agents table before failure table, as LockOrder requires; both stay held through the loop so
    // every decision reads one state.
    LockOrder order;
    auto running = co_await lock_agents(order);
    auto failed = co_await lock_errors(order);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, spec] : built) {
      const auto record = failed->find(id);
      const Failed* previous = record == failed->end() ? nullptr : &record->second;
      // Left alone by the pass (see sync_configured_agent).
      if (previous && profile_busy(previous->message)) continue;
      const auto& entry = configured.at(id);
      if (!spec.ok()) {
        // The refusal mark carries the entry's own args and cwd, the values sync_configured_agent
        // will record.
        marks.push_back(Mark{id, spec.error(), entry.args, entry.cwd});
        continue;
      }
      // What the record allows (see sync_agent); a running agent's row shows it running.
      if (previous && !running->contains(id) &&
          (refuses_profile(*previous, *spec) || (governs(*previous, *spec) && waits(*previous, now))))
        continue;
      marks.push_back(Mark{id, std::nullopt, {}, std::nullopt});
    }
  }
  // Set after both table locks are released; the marks have their own mutex outside the lock
  // order.
  set_marks(std::move(marks));
}

void set_launch_limits(const agent::LaunchLimits& limits) {
  std::lock_guard lk(g_limits_mu);
  limits_cell() = limits;
}

asio::awaitable<void> sync_agent(std::string id, std::string service, types::AcpAgentConfig config, ProcSpec spec) {
  // Built first because both a replacing stop and a pending retirement are told to restart with
  // it.
  auto desired = supervision::Desired::make(config, spec, service);
  LockOrder order;

  // 1-3: what runs now.
  AgentPtr running;
  {
    // The pointer is copied out and the lock dropped, since the stop calls below lock the tables
    // themselves.
    auto table = co_await lock_agents(order);
    if (auto it = table->find(id); it != table->end()) running = it->second;
  }
  if (running) {
    // Same recipe: a healthy generation is kept; a failed one goes with its failure to
    // stop::forget, and the sync continues to the record checks.
    if (running->spec == spec) {
      auto failure = running->failure();
      if (!failure) co_return;
      co_await stop::forget(id, running, std::move(*failure));
    } else if (profile_differs(running->spec, spec)) {
      (void)co_await stop::stop_configured(id, std::string(kProfileBusy));
      // A changed profile on a running agent is refused: it is stopped with kProfileBusy as the
      // reason and nothing starts in this sync.
      co_return;
    } else {
      (void)co_await stop::stop_running(id, AfterStop::restart(desired));
    }
    running.reset();
  }

  // 4.1-4.2: a pending retirement must be confirmed before anything starts.
  AgentPtr retiring;
  {
    auto table = co_await lock_errors(order);
    if (auto it = table->find(id); it != table->end() && it->second.retiring) {
      // The retirement is redirected to restart with the current configuration.
      it->second.retiring->after = AfterStop::restart(desired);
      retiring = it->second.retiring->agent;
    }
  }
  // When settle_stop reports false the retirement is unconfirmed and nothing starts.
  if (retiring && !co_await stop::settle_stop(id, retiring)) co_return;
  retiring.reset();

  // 4.3-4.4: what the previous record allows.
  std::optional<Failed> previous;
  {
    auto table = co_await lock_errors(order);
    if (auto it = table->find(id); it != table->end()) previous = it->second.copy();
  }
  std::optional<supervision::Recovery> carried;
  if (previous) {
    if (refuses_profile(*previous, spec)) {
      // The refusal keeps identity and generation, drops the retry so nothing restarts it, clears
      // stopping, and makes a pending retirement keep the agent down instead of restarting it.
      Failed refused = previous->copy();
      refused.message = std::string(kProfileBusy);
      refused.retry.reset();
      refused.stopping = false;
      if (refused.retiring) refused.retiring->after = AfterStop::keep();
      // Declared before the guard and moved out, the replaced record is destroyed only after the
      // lock is released.
      std::optional<Failed> replaced;
      auto table = co_await lock_errors(order);
      if (auto it = table->find(id); it != table->end()) replaced = std::move(it->second);
      (*table)[id] = std::move(refused);
      table.unlock();
      co_return;
    }
    if (governs(*previous, spec)) {
      // Example: retry due at t+30s, now t+10s, so this sync starts nothing.
      if (waits(*previous, std::chrono::steady_clock::now())) co_return;
      // waits returned false, so retry is set here; its failure count is carried into the new
      // generation.
      carried = previous->retry->recovery;
    }
  }
  previous.reset();

  // 5: start.
  const auto n = supervision::next_generation();
  // Fetched before the launch so abandon_starts during the launch cancels this very token.
  const rt::CancelToken abandon = abandon_token();
  auto started = co_await agent::Agent::start_process(config, spec, service, n, launch_limits(), abandon);
  if (!started.ok()) {
    const auto notice = supervision::failure_notice(agent::with_generation(started.error(), n), std::nullopt);
    // A cancelled token means abandon_starts caused the failure, so it logs at info rather than
    // warn.
    if (abandon.is_cancelled())
      sync_log()->info("acp: start of agent '{}' abandoned — the node is stopping", config.name);
    else
      sync_log()->warn("acp: agent '{}' failed to start: {}", config.name, notice);
    // With from_config false and no retry, a later sync of this same recipe is governed by this
    // record and waits until the record changes.
    Identity identity{spec, config.args, spec.directory(), false};
    co_await record_down(id, std::move(identity), notice, std::nullopt);
    co_return;
  }
  auto generation = std::move(started).value();
  if (carried) generation->recovery.failures.store(carried->failures.load());
  {
    // The generation enters the running table before its record is removed, so lookup between the
    // two steps finds one or the other.
    auto table = co_await lock_agents(order);
    (*table)[id] = generation;
  }
  co_await remove_record(id);
  sync_log()->info("acp: started agent '{}' generation {}", config.name, n);
}

asio::awaitable<void> sync_configured_agent(types::AcpAgentConfig config, std::span<const profile::Profile> profiles,
                                            std::string service, const host::Paths& paths) {
  const std::string id = config.id;
  LockOrder order;
  {
    auto table = co_await lock_errors(order);
    // A profile-busy record keeps the pass away from this agent until that record is replaced or
    // removed.
    if (auto it = table->find(id); it != table->end() && profile_busy(it->second.message)) co_return;
  }
  auto built = ProcSpec::with_profiles(config, paths, profiles);
  if (built.ok()) {
    co_await sync_agent(id, std::move(service), std::move(config), std::move(built).value());
    co_return;
  }
  const std::string error = built.error();
  sync_log()->warn("acp: agent '{}' is misconfigured: {}", config.name, error);

  // The last known recipe, from the running generation or else from the record, is kept in the new
  // record's identity.
  std::optional<ProcSpec> previous;
  {
    auto running = co_await lock_agents(order);
    if (auto it = running->find(id); it != running->end()) previous = it->second->spec;
  }
  if (!previous) {
    auto table = co_await lock_errors(order);
    if (auto it = table->find(id); it != table->end() && it->second.identity.spec)
      previous = it->second.identity.spec;
  }
  // A true result writes a fresh from_config record holding the error, so later syncs do not
  // compare its spec.
  if (co_await stop::stop_configured(id, error)) {
    Identity identity{std::move(previous), config.args, config.cwd, true};
    co_await record_down(id, std::move(identity), error, std::nullopt);
    co_return;
  }
  // Otherwise an existing record keeps its message but takes the entry's args and cwd and is
  // marked from_config.
  auto table = co_await lock_errors(order);
  if (auto it = table->find(id); it != table->end()) {
    it->second.identity.args = config.args;
    it->second.identity.directory = config.cwd;
    it->second.identity.from_config = true;
  }
}

asio::awaitable<void> sync_agents_with_profiles(std::vector<types::AcpAgentConfig> agents,
                                                std::vector<profile::Profile> profiles, std::string service,
                                                host::Paths paths) {
  LockOrder order;
  // Held over the whole pass, excluding every other taker of the reconcile lock until the loop
  // ends.
  auto held = co_await lock_reconcile(order);
  std::map<std::string, types::AcpAgentConfig> configured;
  for (auto& c : agents)
    if (c.enabled) configured.insert_or_assign(c.id, std::move(c));

  std::set<std::string> known;  // byte order
  {
    // Ids from both tables are gathered, then the locks are released in reverse order before the
    // stops, which lock the tables again.
    auto running = co_await lock_agents(order);
    auto failed = co_await lock_errors(order);
    for (const auto& [id, agent] : *running) known.insert(id);
    for (const auto& [id, record] : *failed) known.insert(id);
    failed.unlock();
    running.unlock();
  }
  for (const auto& id : known)
    if (!configured.contains(id)) (void)co_await stop::stop_configured(id, std::nullopt);
  for (auto& entry : configured) {
    // Checked before each entry, so after abandon_starts the remaining entries are skipped.
    if (starts_abandoned()) break;  // the node is stopping: the rest stay unstarted
    co_await sync_configured_agent(std::move(entry.second), profiles, service, paths);
    end_mark(entry.first);
  }
  held.unlock();
  // Clears marks left by entries skipped at the abandon break; ending an absent mark does nothing.
  for (const auto& entry : configured) end_mark(entry.first);
}

}  // namespace reda_vovu_zira::acp::reconcile
