#include "acp/prompt_recorded.hpp"

#include "acp/agent/agent.hpp"
#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp {

boost::asio::awaitable<agent::TurnResult> prompt_recorded(std::string agent_id, agent::PromptSession session,
                                                          std::string turn_id, prompt::Prompt prompt,
                                                          client::EventSink sink,
                                                          std::optional<std::uint64_t> issued_at_ms) {
  auto found = co_await reconcile::lookup(std::move(agent_id));
  if (!found.ok()) co_return agent::TurnResult{std::move(found).take_error(), std::nullopt};
  auto running = std::move(found).value();
  co_return co_await running->prompt_recorded(std::move(session), std::move(turn_id), std::move(prompt),
                                              std::move(sink), issued_at_ms);
}

}  // namespace reda_vovu_zira::acp
