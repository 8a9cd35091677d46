// The command line's and the node's one road to a ready session.
#include "acp/open_session.hpp"

#include "acp/agent/agent.hpp"
#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp {

boost::asio::awaitable<Result<types::SessionInfo>> open_session(std::string agent_id, std::string key,
                                                                types::OpenOptions options) {
  DV_CO_TRY_ASSIGN(auto agent, co_await reconcile::lookup(std::move(agent_id)));
  co_return co_await agent->open_session(std::move(key), std::move(options));
}

}  // namespace reda_vovu_zira::acp
