// Bringing a Released session back on the agent ("session/load", then its
// settings replayed in order), and setting one mode or option on a session.
#include "acp/agent/agent.hpp"
#include "acp/agent/config.hpp"
#include "acp/agent/roots.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/settings.hpp"
#include "acp/briefing.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/peer.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/session/helpers.hpp"
#include "acp/session/sessions.hpp"
#include "acp/stderr/capture.hpp"
#include "acp/usage/session_usage.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;
using json::Json;

namespace {

// A function-local static, so the logger is looked up once and then shared by every caller.
std::shared_ptr<spdlog::logger> revival_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::opening");
  return l;
}

// Set as the failure text before a restore starts. Anyone who checks the session's life during the
// restore, or after a restore that never reaches its end, gets this text.
constexpr std::string_view kIncomplete =
    "acp_session_restore_failed: restoration did not complete; close and explicitly reopen the conversation";
constexpr std::string_view kLoadTimedOut = "session/load timed out";

}  // namespace

// A mode goes through "session/set_mode". An option goes through "session/set_config_option", and
// its value comes back as the one the agent confirmed. The handler's session table changes only
// after the agent has accepted. Any error returns early and leaves the table untouched.
asio::awaitable<Result<types::ConfigChange>> Agent::apply_config(std::string session_id, types::ConfigChange change) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  if (change.is_mode()) {
    params["modeId"] = change.id;
    DV_CO_TRY(co_await session_call("session/set_mode", std::move(params)));
    handler->sessions().set_current_mode(session_id, change.id);
    co_return change;
  }
  params["configId"] = change.id;
  // The change's own members, such as "value" and maybe "type", are copied into the request beside
  // "sessionId" and "configId".
  session::merge(params, change.object);
  DV_CO_TRY_ASSIGN(auto answer, co_await session_call("session/set_config_option", std::move(params)));
  DV_CO_TRY_ASSIGN(auto confirmed, config::confirmed_value(adapter, change.id, change.object, answer));
  // The table's option list is replaced only when the answer actually carries "configOptions".
  if (auto options = session::present(answer, "configOptions"))
    handler->sessions().set_config_options(session_id, std::move(*options));
  // A non-object payload becomes an empty object, so the returned change always holds an object
  // whose "value" is the confirmed value.
  auto applied = change.object.is_object() ? change.object : Json::object();
  applied["value"] = std::move(confirmed);
  co_return types::ConfigChange::set_option(std::move(change.id), std::move(applied));
}

namespace {

// The restore steps; the reason of the first that fails.
asio::awaitable<Status> restore_session(Agent& agent, const std::shared_ptr<Session>& session) {
  // The local checks (same root directories, profile settings, load support) come before anything
  // is sent to the agent. A failure here means "session/load" is never attempted.
  DV_CO_TRY(roots::verify(session->opened.cwd, session->opened.additional, session->roots));
  DV_CO_TRY(agent.check_profile_settings(session->opened.cwd));
  if (!agent.supports_load) co_return fail("agent does not support session/load; conversation context is unavailable");

  Json params = Json::object();
  params["sessionId"] = session->id;
  params["cwd"] = session->opened.cwd.string();
  // "additionalDirectories" is left out when there are none.
  if (!session->opened.additional.empty()) {
    Json dirs = Json::array();
    for (const auto& d : session->opened.additional) dirs.push_back(d.string());
    params["additionalDirectories"] = std::move(dirs);
  }
  params["mcpServers"] = Json(session->opened.mcp_servers);
  if (session->system_prompt) params["_meta"] = briefing::system_prompt_meta(*session->system_prompt);
  auto answer = co_await agent.peer->request_within("session/load", std::move(params), agent.session_limits.load,
                                                    std::string(kLoadTimedOut));
  // The error is explained together with the agent's recent stderr output.
  if (!answer.ok()) co_return fail(stderr::explain(answer.error(), *agent.stderr_tail));

  std::optional<std::string_view> adapter_text;
  if (agent.adapter) adapter_text = *agent.adapter;
  DV_CO_TRY_ASSIGN(auto usage, usage::SessionUsage::create(session->id, adapter_text));
  auto& table = agent.handler->sessions();
  // The configuration comes from the load answer together with what the table already held. The
  // session is opened in the table before the replay, so the updates apply_config makes land on
  // this entry.
  auto config = settings::resumed_config(*answer, table.config(session->id));
  table.open(session->id, session::roots_of(session->opened.cwd, session->opened.additional), std::move(config),
             std::move(usage));

  std::vector<types::ConfigChange> changes;
  {
    // The changes are copied under the Applied lock and the lock is dropped before any request, so
    // it is held only briefly. They come in replay order: mode first, then "model", then the other
    // options by id.
    auto guard = co_await session->applied_mu.lock();
    changes = session->applied_settings.changes();
  }
  std::vector<types::ConfigChange> confirmed;
  // The replay stops at the first change the agent refuses.
  for (auto& change : changes) {
    auto label = change.label();
    auto applied = co_await agent.apply_config(session->id, std::move(change));
    if (!applied.ok()) co_return fail("could not restore {}: {}", label, applied.error());
    confirmed.push_back(std::move(applied).value());
  }
  // The agent's confirmed values are recorded, and these may differ from what was requested.
  auto guard = co_await session->applied_mu.lock();
  for (const auto& change : confirmed) session->applied_settings.record(change);
  co_return Status{};
}

}  // namespace

// A Live session is only touched, and a Failed one keeps answering its stored text. Any other
// state, meaning Released, is restored and ends up either Live or Failed with a detailed reason.
// The callers shown hold the session's turn lock, so only one restore runs at a time.
asio::awaitable<Status> Agent::ensure_live(std::shared_ptr<Session> session) {
  {
    auto guard = co_await session->life_mu.lock();
    if (session->life_state.is_live()) {
      co_await session->touch();
      co_return Status{};
    }
    if (session->life_state.is_failed()) co_return fail(session->life_state.text);
  }
  // The life lock has already been dropped, because set_life takes it itself.
  co_await session->set_life(SessionLife::failed(std::string(kIncomplete)));
  auto restored = co_await restore_session(*this, session);
  if (restored.ok()) {
    co_await session->set_life(SessionLife::live());
    co_await session->touch();
    revival_log()->info("acp: '{}' resumed session {}", name, session->id);
    co_return Status{};
  }
  auto text = fmt::format(
      "acp_session_restore_failed: {}; no prompt sent; close and explicitly reopen the conversation to recover",
      restored.error());
  co_await session->set_life(SessionLife::failed(text));
  co_return fail(std::move(text));
}

// If a turn holds the lock and the session is Live, the result is success with no guard.
// Otherwise, including when the lock was free (it is probed and released at once), the turn lock
// is waited for and held while the session is made live, and then it is handed back.
asio::awaitable<Result<std::optional<rt::MutexGuard>>> Agent::live_session(std::shared_ptr<Session> session) {
  if (auto idle = session->turn.try_lock()) {
    idle->unlock();
  } else if ((co_await session->life()).is_live()) {
    co_return std::optional<rt::MutexGuard>{};
  }
  auto held = co_await session->turn.lock();
  DV_CO_TRY(co_await ensure_live(session));
  co_return std::optional<rt::MutexGuard>(std::move(held));
}

asio::awaitable<void> Agent::out_of_service(std::shared_ptr<Agent> agent, std::string reason) {
  // The id is copied before the call, because the call moves `agent` and arguments are evaluated
  // in no fixed order.
  auto agent_id = agent->id;
  co_await reconcile::stop::forget(std::move(agent_id), std::move(agent), std::move(reason));
}

}  // namespace reda_vovu_zira::acp::agent
