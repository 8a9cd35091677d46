// The opening task of a conversation slot: the restore path (dossier checks,
// the previous process, roots, the claim, "session/load") and the new-session
// path ("session/new"), then the one publication into the slot.
#include "acp/agent/opening.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/agent/agent.hpp"
#include "acp/agent/restore.hpp"
#include "acp/agent/roots.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/briefing.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/peer.hpp"
#include "acp/session/helpers.hpp"
#include "acp/session/sessions.hpp"
#include "acp/source.hpp"
#include "acp/stderr/capture.hpp"
#include "acp/usage/session_usage.hpp"
#include "log.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::agent::opening {

namespace asio = boost::asio;
using json::Json;
using SessionPtr = std::shared_ptr<Session>;

namespace {

std::shared_ptr<spdlog::logger> opening_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::opening");
  return l;
}

std::shared_ptr<spdlog::logger> opening_restore_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::restore");
  return l;
}

// This exact text is compared against the request's error below to tell a timeout from other
// failures.
constexpr std::string_view kNewTimedOut = "session/new timed out; ACP agent stopped";

// The caller must hold `slots_mu`. The comparison is by slot pointer, so a new slot under the same
// key does not count as ours.
bool still_ours(const Agent& agent, const std::string& key, const std::shared_ptr<SessionSlot>& slot) {
  auto it = agent.slots.find(key);
  return it != agent.slots.end() && it->second == slot;
}

// Stores the claimed dossier while the slot is still the conversation's.
asio::awaitable<Status> claim_dossier(Agent& agent, const std::string& key, const std::shared_ptr<SessionSlot>& slot,
                                      const restore::Dossier& dossier) {
  // Holding the lock across both the check and the write keeps them together, so a slot removed
  // meanwhile never gets a dossier written.
  auto guard = co_await agent.slots_mu.lock();
  if (!still_ours(agent, key, slot)) co_return fail(std::string(kClosedWhileOpening));
  co_return agent.write_dossier(key, dossier);
}

asio::awaitable<Result<SessionPtr>> restore_session(std::shared_ptr<Agent> agent, const std::string& key,
                                                    const std::shared_ptr<SessionSlot>& slot,
                                                    restore::Dossier dossier) {
  // An empty id or one longer than 256 bytes fails before anything else is checked.
  if (dossier.id.empty() || dossier.id.size() > 256)
    co_return fail("acp_session_context_invalid: invalid native session id");
  // A dossier from this same instance, with load support, skips the check on the prior process.
  // Any other dossier needs a prior process id that reads as at least 1 once cast to int32, so 0
  // and values from 2^31 up fail. That process must also be confirmed retired.
  const bool held_here = agent->supports_load && dossier.instance && *dossier.instance == agent->instance;
  if (!held_here) {
    if (static_cast<std::int32_t>(dossier.process_id) < 1)
      co_return fail("acp_session_context_invalid: invalid prior process id");
    restore::Limits limits;
    limits.inspection = agent->session_limits.inspection;
    DV_CO_TRY(co_await restore::confirm_retired(dossier.process_id, agent->id, limits));
  }
  DV_CO_TRY(roots::verify(dossier.opened.cwd, dossier.opened.additional, dossier.roots));
  DV_CO_TRY(agent->check_profile_settings(dossier.opened.cwd));
  if (!agent->process_id) co_return fail("acp_session_context_invalid: missing agent process id");
  // Before the claim, the dossier is rebound to this process, this instance and the current
  // adapter version, or no version. A later restore then judges it against this generation.
  dossier.process_id = *agent->process_id;
  dossier.instance = agent->instance;
  if (auto v = agent->adapter_version()) {
    dossier.adapter_version = std::string(*v);
  } else {
    dossier.adapter_version.reset();
  }
  DV_CO_TRY(co_await claim_dossier(*agent, key, slot, dossier));
  auto rebuilt = std::move(dossier).into_session();
  std::shared_ptr<Session> session = std::move(rebuilt.first);
  // The restored session enters the handler's table with its roots and rebuilt configuration, but
  // without a usage tracker.
  agent->handler->sessions().open(session->id, session::roots_of(session->opened.cwd, session->opened.additional),
                                  std::move(rebuilt.second), std::nullopt);
  auto live = co_await agent->ensure_live(session);
  // Failing to make it live does not fail the open: the session is still returned, and only a
  // warning is logged.
  if (!live.ok()) opening_restore_log()->warn("acp: restoration retained in blocked state: {}", live.error());
  co_return session;
}

asio::awaitable<Result<SessionPtr>> create_session(std::shared_ptr<Agent> agent, types::OpenOptions options) {
  // Each root named by the client is resolved once: that check gives its
  // identity too. The agent's own directory is identified after the checks.
  std::filesystem::path cwd = agent->spec.cwd;
  std::optional<roots::Identity> cwd_identity;
  if (options.cwd) {
    DV_CO_TRY_ASSIGN(cwd_identity, roots::check(*options.cwd, "cwd"));
    cwd = cwd_identity->path;
  }
  DV_CO_TRY(agent->check_profile_settings(cwd));
  std::vector<std::filesystem::path> additional;
  std::vector<roots::Identity> identities;
  identities.reserve(options.additional.size() + 1);
  // An empty placeholder goes at the front, so `identities[0]` is the working directory and the
  // rest line up with `additional`.
  identities.emplace_back();
  for (const auto& dir : options.additional) {
    DV_CO_TRY_ASSIGN(auto checked, roots::check(dir, "additional directory"));
    additional.push_back(checked.path);
    identities.push_back(std::move(checked));
  }
  if (cwd_identity) {
    identities.front() = std::move(*cwd_identity);
  } else {
    // Without a client-given cwd, the agent's directory is identified only after every client root
    // has passed its check.
    DV_CO_TRY_ASSIGN(identities.front(), roots::identify(cwd));
  }
  DV_CO_TRY_ASSIGN(auto servers, session::mcp_servers(options.mcp_servers));
  auto composed = briefing::compose(acp::audience(), options.purpose, options.instructions,
                                    agent->spec.timeouts.idle_timeout_secs);
  // The composed briefing is split into a system prompt and a one-time text. Each may be absent.
  auto delivered = agent->deliver(std::move(composed));
  std::optional<std::string> system_prompt = std::move(delivered.first);
  std::optional<std::string> one_time = std::move(delivered.second);

  Json params = Json::object();
  params["cwd"] = cwd.string();
  if (!additional.empty()) {
    Json dirs = Json::array();
    for (const auto& d : additional) dirs.push_back(d.string());
    params["additionalDirectories"] = std::move(dirs);
  }
  params["mcpServers"] = Json(servers);
  // `_meta` is sent only when a system prompt was delivered.
  if (system_prompt) params["_meta"] = briefing::system_prompt_meta(*system_prompt);

  auto answer = co_await agent->peer->request_within("session/new", std::move(params), agent->session_limits.open,
                                                     std::string(kNewTimedOut));
  if (!answer.ok()) {
    // A timeout takes the whole agent out of service. Other errors are passed through the auth
    // explanation, and both are completed with the agent's standard-error tail.
    if (answer.error() == kNewTimedOut) {
      auto text = stderr::explain(answer.error(), *agent->stderr_tail);
      co_await Agent::out_of_service(agent, text);
      co_return fail(std::move(text));
    }
    co_return fail(stderr::explain(agent->explain_auth(answer.error()), *agent->stderr_tail));
  }
  // The answer must be an object whose "sessionId" is a string. Anything else fails without
  // registering a session.
  auto sid = answer->is_object() ? answer->find("sessionId") : answer->end();
  if (!answer->is_object() || sid == answer->end() || !sid->is_string())
    co_return fail("session/new answered without a session id");
  auto session_id = sid->get<std::string>();
  std::optional<std::string_view> adapter_text;
  if (agent->adapter) adapter_text = *agent->adapter;
  DV_CO_TRY_ASSIGN(auto usage, usage::SessionUsage::create(session_id, adapter_text));
  session::SessionConfig config{session::present(*answer, "configOptions"), session::present(*answer, "modes")};
  auto& table = agent->handler->sessions();
  table.open(session_id, session::roots_of(cwd, additional), std::move(config), std::move(usage));
  Applied applied;
  // The configuration the table holds right after opening becomes the session's starting applied
  // state.
  applied.observe(table.config(session_id));
  co_return std::make_shared<Session>(std::move(session_id), Opened{cwd, std::move(additional), std::move(servers)},
                                      std::move(identities), std::move(system_prompt), std::move(one_time),
                                      std::move(applied), SessionLife::live());
}

// A retained dossier always leads to a restore. Without one, only an explicit open creates a new
// session; an implicit one fails with `kContextLost`.
asio::awaitable<Result<SessionPtr>> create_or_restore(std::shared_ptr<Agent> agent, const std::string& key,
                                                      const std::shared_ptr<SessionSlot>& slot,
                                                      types::OpenOptions options, bool explicit_open) {
  DV_CO_TRY_ASSIGN(auto dossier, agent->retained_dossier(key, explicit_open));
  if (!dossier) {
    if (!explicit_open) co_return fail(std::string(kContextLost));
    co_return co_await create_session(std::move(agent), std::move(options));
  }
  co_return co_await restore_session(std::move(agent), key, slot, std::move(*dossier));
}

asio::awaitable<void> retain_opened(std::shared_ptr<Agent> agent, const std::string& key,
                                    const std::shared_ptr<SessionSlot>& slot, Result<SessionPtr> outcome) {
  // While the slot is still ours, its outcome is published under the lock. A failed context save
  // marks the session failed, but the session is still published.
  auto guard = co_await agent->slots_mu.lock();
  if (still_ours(*agent, key, slot)) {
    if (!outcome.ok()) {
      slot->complete(outcome.error());
      co_return;
    }
    auto session = *outcome;
    if (!(co_await session->life()).is_failed()) {
      auto saved = co_await agent->save_context(key, session);
      if (!saved.ok()) co_await session->set_life(SessionLife::failed(saved.error()));
    }
    slot->complete(session);
    co_return;
  }
  // The slot was replaced or removed, so the lock is released before the agent is awaited again. A
  // newly opened session is retired. If retiring fails, the agent goes out of service, and the
  // slot always ends with `kClosedWhileOpening`.
  guard.unlock();
  if (outcome.ok()) {
    auto retired = co_await agent->retire_session(*outcome);
    if (!retired.ok()) {
      opening_log()->warn("acp: closing retired session failed: {}", retired.error());
      co_await Agent::out_of_service(agent, retired.error());
    }
  }
  slot->complete(std::string(kClosedWhileOpening));
}

}  // namespace

void spawn(const asio::any_io_executor& ex, std::shared_ptr<Agent> agent, std::shared_ptr<SessionSlot> slot,
           std::string key, types::OpenOptions options, bool explicit_open, rt::Permit permit) {
  // Beside its first waiter: that waiter only waits for it, so the opening
  // and the hand-back of its outcome stay on the waiter's strand instead of
  // waking another worker at each end. Other waiters wait on the slot alone.
  auto task = rt::spawn_beside(
      ex,
      // The guard lives with the task: a task dropped before or while it runs
      // still publishes its text.
      [agent, slot, key = std::move(key), options = std::move(options), explicit_open,
       guard = std::make_shared<OpeningGuard>(slot), permit = std::move(permit)]() mutable -> asio::awaitable<void> {
        auto outcome = co_await create_or_restore(agent, key, slot, std::move(options), explicit_open);
        co_await retain_opened(agent, key, slot, std::move(outcome));
      },
      "acp opening");
  // The task handle is kept on the slot, so the opening lives as long as the slot refers to it.
  slot->opener = std::move(task);
}

}  // namespace reda_vovu_zira::acp::agent::opening
