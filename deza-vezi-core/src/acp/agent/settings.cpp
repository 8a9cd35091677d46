// Reading and changing the settings of a conversation's session.
#include "acp/agent/settings.hpp"

#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/agent/sessions.hpp"
#include "acp/client/handler.hpp"
#include "acp/session/helpers.hpp"
#include "acp/session/sessions.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::agent::settings {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> settings_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::settings");
  return l;
}

constexpr std::string_view kNoManagementPermit = "ACP management call capacity exceeded";
constexpr std::string_view kClosedDuringChange = "acp_session_closed: conversation closed during configuration";

}  // namespace

// Each member is chosen on its own. Example: an answer with "modes" but no "configOptions" gives
// the answer's modes together with the stored config options.
session::SessionConfig resumed_config(const json::Json& answer, const session::SessionConfig& stored) {
  session::SessionConfig out;
  auto options = session::present(answer, "configOptions");
  out.config_options = options ? std::move(options) : stored.config_options;
  auto modes = session::present(answer, "modes");
  out.modes = modes ? std::move(modes) : stored.modes;
  return out;
}

// A failed life state is returned as an error carrying its text. It is read under life_mu so the
// state and text are seen together.
asio::awaitable<Result<std::optional<types::SessionInfo>>> session_config(std::shared_ptr<Agent> agent,
                                                                          std::string key) {
  using Answer = std::optional<types::SessionInfo>;
  DV_CO_TRY_ASSIGN(std::shared_ptr<Session> session, co_await agent->known_session(std::move(key)));
  if (!session) co_return Answer{};
  {
    auto guard = co_await session->life_mu.lock();
    if (session->life_state.is_failed()) co_return fail(session->life_state.text);
  }
  co_return Answer(agent->info(session->id));
}

// The order is: management permit, the session's settings lock, the live session's turn guard,
// apply, record under applied_mu, then the map check and save under slots_mu.
asio::awaitable<Result<std::optional<types::SessionInfo>>> set_session_config(std::shared_ptr<Agent> agent,
                                                                              std::string key,
                                                                              types::ConfigChange change) {
  using Answer = std::optional<types::SessionInfo>;
  auto permit = agent->management_calls.try_acquire();
  if (!permit) co_return fail(std::string(kNoManagementPermit));
  DV_CO_TRY_ASSIGN(std::shared_ptr<Session> session, co_await agent->known_session(key));
  if (!session) co_return Answer{};
  // Changes of one session run one at a time.
  auto settings_guard = co_await session->settings.lock();
  DV_CO_TRY_ASSIGN(std::optional<rt::MutexGuard> turn_guard, co_await agent->live_session(session));
  DV_CO_TRY_ASSIGN(types::ConfigChange applied, co_await agent->apply_config(session->id, std::move(change)));
  {
    auto guard = co_await session->applied_mu.lock();
    // The handler's current config is observed first, then the applied change is recorded on top
    // of it.
    session->applied_settings.observe(agent->handler->sessions().config(session->id));
    session->applied_settings.record(applied);
  }
  {
    auto slots_guard = co_await agent->slots_mu.lock();
    auto it = agent->slots.find(key);
    // If the conversation was closed or reopened with another session during the change, nothing
    // is saved and kClosedDuringChange is returned.
    if (it == agent->slots.end() || it->second->ready() != session) co_return fail(std::string(kClosedDuringChange));
    auto saved = co_await agent->save_context(key, session);
    if (!saved.ok()) {
      // A failed save marks the session failed, so later session_config calls report the save
      // error instead of settings.
      co_await session->set_life(SessionLife::failed(saved.error()));
      co_return std::move(saved).take_error();
    }
  }
  co_return Answer(agent->info(session->id));
}

// probed is true only on the probe path. If nothing has been reported even after the probe, the
// answer carries empty options with probed set.
asio::awaitable<Result<types::AgentConfigOptions>> config_options(std::shared_ptr<Agent> agent) {
  auto permit = agent->management_calls.try_acquire();
  if (!permit) co_return fail(std::string(kNoManagementPermit));
  auto reported = [&agent](bool probed) {
    types::AgentConfigOptions out;
    out.probed = probed;
    if (auto last = agent->handler->sessions().last_reported()) {
      out.config_options = std::move(last->config_options);
      out.modes = std::move(last->modes);
    }
    return out;
  };
  if (agent->handler->sessions().last_reported()) co_return reported(false);
  // The opened session itself is discarded; the options are read afterwards from the handler's
  // last report.
  DV_CO_TRY(co_await agent->session_for_known(std::string(kProbeKey), types::OpenOptions{}, true));
  types::AgentConfigOptions out = reported(true);
  auto closed = co_await agent->close_session(std::string(kProbeKey));
  // A failed probe close is only logged; the options are still returned.
  if (!closed.ok())
    settings_log()->warn("acp: '{}' would not close the config probe session: {}", agent->id, closed.error());
  co_return out;
}

}  // namespace reda_vovu_zira::acp::agent::settings
