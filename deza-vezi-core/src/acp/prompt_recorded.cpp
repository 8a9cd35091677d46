/*
 * Two coroutine entry points that run one prompt turn on an agent that `reconcile::lookup` finds
 * among the running generations. `prompt_recorded` hands the whole turn to the agent's own
 * `prompt_recorded`. `prompt_local` draws its own turn id and issue time, starts the turn on a
 * named session, waits on the turn handle, and acknowledges the recorded result before returning
 * the outcome. In both, a failure ends the coroutine at once with the failing step's error.
 */
#include "acp/prompt_recorded.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "acp/agent/agent.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/records.hpp"
#include "rt/blocking.hpp"

namespace reda_vovu_zira::acp {

namespace asio = boost::asio;

boost::asio::awaitable<agent::TurnResult> prompt_recorded(std::string agent_id, agent::PromptSession session,
                                                          std::string turn_id, prompt::Prompt prompt,
                                                          client::EventSink sink,
                                                          std::optional<std::uint64_t> issued_at_ms) {
  auto found = co_await reconcile::lookup(std::move(agent_id));
  // A failed lookup still yields a `TurnResult`: its error text with no snapshot, so callers
  // handle one shape.
  if (!found.ok()) co_return agent::TurnResult{std::move(found).take_error(), std::nullopt};
  auto running = std::move(found).value();
  co_return co_await running->prompt_recorded(std::move(session), std::move(turn_id), std::move(prompt),
                                              std::move(sink), issued_at_ms);
}

namespace {

// The result id of a finished turn's snapshot, when it names one.
std::optional<std::string> local_result_id(const std::optional<json::Json>& snapshot) {
  // The result is none when the snapshot is absent, is not an object, or lacks a string
  // `result_id`; `prompt_local` then skips the acknowledgement.
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  auto it = snapshot->find("result_id");
  if (it == snapshot->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

asio::awaitable<Result<types::PromptOutcome>> prompt_local(std::string agent_id, std::string conversation_id,
                                                           std::string prompt, client::EventSink sink) {
  // `agent_id` is copied, not moved, because the acknowledgement below captures it again.
  auto found = co_await reconcile::lookup(agent_id);
  if (!found.ok()) co_return std::move(found).take_error();
  std::shared_ptr<agent::Agent> running = std::move(found).value();

  auto turn_id = record::new_id();
  if (!turn_id.ok()) co_return std::move(turn_id).take_error();
  const std::uint64_t issued_at = record::now_ms();

  auto ex = co_await asio::this_coro::executor;
  auto started = running->start_prompt(ex, agent::PromptSession::named(conversation_id), turn_id.value(),
                                       std::move(prompt), std::move(sink), issued_at);
  if (!started.ok()) co_return std::move(started).take_error();
  const agent::TurnHandle handle = std::move(started).value();

  // The handle's own error reads "ACP prompt task: {}".
  auto ended = co_await handle.wait();
  if (!ended.ok()) co_return std::move(ended).take_error();
  agent::TurnResult finished = std::move(ended).value();

  // Only a turn whose snapshot names a result id is acknowledged; any other finished turn returns
  // its outcome directly.
  if (auto result_id = local_result_id(finished.snapshot)) {
    // The record may be journaled: its write goes to the blocking pool.
    auto ack = [records = running->records, who = agent_id, conversation = conversation_id, turn = turn_id.value(),
                result = std::move(*result_id), generation = running->generation] {
      return records->ack(who, conversation, turn, result, generation);
    };
    auto acked = co_await rt::blocking(std::move(ack));
    // A refused acknowledgement replaces the finished outcome with its error, even though the turn
    // completed.
    if (!acked.ok()) co_return std::move(acked).take_error();
  }
  co_return std::move(finished.result);
}

}  // namespace reda_vovu_zira::acp
