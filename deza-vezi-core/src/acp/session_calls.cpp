/*
 * Each call first resolves the agent id through reconcile::lookup, and only then passes the
 * session key and any arguments on to the agent. Closing goes to the found agent itself. Reading
 * or changing settings, and listing what the agent offers, go to agent::settings. All strings are
 * taken by value and moved along, so they stay alive while the coroutine is suspended.
 */
#include "acp/session_calls.hpp"

#include "acp/agent/agent.hpp"
#include "acp/agent/settings.hpp"
#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp {

boost::asio::awaitable<Result<bool>> close_session(std::string agent_id, std::string key) {
  DV_CO_TRY_ASSIGN(auto found, co_await reconcile::lookup(std::move(agent_id)));
  // Closing is asked of the agent object directly, while the settings calls below hand the
  // looked-up agent to agent::settings by move.
  co_return co_await found->close_session(std::move(key));
}

boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> session_config(std::string agent_id,
                                                                                 std::string key) {
  DV_CO_TRY_ASSIGN(auto found, co_await reconcile::lookup(std::move(agent_id)));
  co_return co_await agent::settings::session_config(std::move(found), std::move(key));
}

boost::asio::awaitable<Result<std::optional<types::SessionInfo>>> set_session_config(std::string agent_id,
                                                                                     std::string key,
                                                                                     types::ConfigChange change) {
  DV_CO_TRY_ASSIGN(auto found, co_await reconcile::lookup(std::move(agent_id)));
  co_return co_await agent::settings::set_session_config(std::move(found), std::move(key), std::move(change));
}

boost::asio::awaitable<Result<types::AgentConfigOptions>> agent_config_options(std::string agent_id) {
  DV_CO_TRY_ASSIGN(auto found, co_await reconcile::lookup(std::move(agent_id)));
  co_return co_await agent::settings::config_options(std::move(found));
}

}  // namespace reda_vovu_zira::acp
