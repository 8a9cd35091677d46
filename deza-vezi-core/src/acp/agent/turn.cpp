// Admission of prompt turns: the size check, the answer from the record for a
// repeated turn, the content, capacity and preparation checks, the record's
// admission, and the task that owns an admitted turn until its result is
// recorded.
#include "acp/agent/turn.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>

#include "acp/agent/agent.hpp"
#include "acp/agent/session.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/peer.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/records.hpp"
#include "acp/record/recording.hpp"
#include "acp/reconcile/stop.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

namespace detail {

// Shared by the handle and its task. The std::mutex keeps set on the task side and take on the
// waiting side apart, and take empties the value, so only one wait can receive it.
struct TurnCell {
  rt::Task task;
  std::mutex mu;
  std::optional<TurnResult> value;

  void set(TurnResult result) {
    std::lock_guard lock(mu);
    value = std::move(result);
  }
  std::optional<TurnResult> take() {
    std::lock_guard lock(mu);
    return std::exchange(value, std::nullopt);
  }
};

}  // namespace detail

// A stored value wins over how the task ended. Because take clears it, a second wait on the same
// handle gets the end-kind message, or "ended without a result" after normal completion.
asio::awaitable<Result<TurnResult>> TurnHandle::wait() const {
  if (!cell_) co_return fail("ACP prompt task: no task");
  const auto end = co_await cell_->task.join();
  if (auto value = cell_->take()) co_return std::move(*value);
  switch (end) {
    case rt::TaskEnd::failed:
      co_return fail("ACP prompt task: the task failed");
    case rt::TaskEnd::aborted:
      co_return fail("ACP prompt task: the task was cancelled");
    case rt::TaskEnd::completed:
      break;
  }
  co_return fail("ACP prompt task: the task ended without a result");
}

namespace {

// The fallback is used when the key is missing or its value is not a string.
std::string text_or(const json::Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// A snapshot that does not parse as usage gives no usage rather than an error.
std::optional<usage::SessionUsage> usage_of(const json::Json& snapshot) {
  auto read = usage::SessionUsage::from_json(snapshot);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Everything an admitted turn's task owns.
struct OwnedTurn {
  // Held through a shared_ptr that the task captures, so everything here lives until own_turn
  // finishes. The prompt, admission and preparation permit are moved into run_prompt.
  record::Recording recording;
  prompt::Prompt prompt;
  turns::Admission admission;
  PromptSession session;
  std::shared_ptr<Agent> agent;
  client::EventSink sink;
  rt::Permit preparation;
};

// An error text becomes Failed. An outcome becomes Completed with its session id, stop reason and
// extra.
record::Outcome to_record(const Result<types::PromptOutcome>& result) {
  if (!result.ok()) return record::Failed{result.error()};
  const auto& outcome = result.value();
  return record::Completed{outcome.session_id, outcome.stop_reason, outcome.extra};
}

// True when the agent is stopping or the text contains either process-ended phrase.
bool interrupted(const Agent& agent, const std::string& text) {
  return agent.stopping.load() || text.find("the ACP agent process ended") != std::string::npos ||
         text.find("ACP agent process exited:") != std::string::npos;
}

// Runs the prompt, tags and wraps its error, records the result, and lets the recorded snapshot
// override it. A failed turn whose peer has ended puts the agent out of service, and a one-off
// session is given back afterwards.
asio::awaitable<TurnResult> own_turn(std::shared_ptr<OwnedTurn> owned) {
  auto agent = owned->agent;
  std::optional<std::string> give_back;
  if (owned->session.is_one_off()) give_back = owned->session.key();
  // Copied before the recording's siblings are moved into run_prompt.
  const std::string result_id = owned->recording.result_id();

  auto result = co_await Agent::run_prompt(agent, owned->session, std::move(owned->prompt), result_id, owned->sink,
                                           std::move(owned->admission), std::move(owned->preparation));
  if (!result.ok()) {
    std::string text = std::move(result).take_error().text;
    if (interrupted(*agent, text)) text = "acp_turn_interrupted: " + text;
    result = fail(agent->generation_error(std::move(text)));
  }

  auto snapshot = owned->recording.finish(to_record(result));
  // Example: a snapshot with error_reason "x" makes the turn fail with "x" even when run_prompt
  // succeeded.
  if (snapshot) {
    auto reason = snapshot->find("error_reason");
    if (reason != snapshot->end() && reason->is_string()) {
      result = fail(reason->get<std::string>());
    } else if (result.ok()) {
      result.value().usage = usage_of(*snapshot);
      result.value().session_id = text_or(*snapshot, "session_id", "");
    }
  }

  // Only a failure with an ended peer takes the agent out of service. A failed turn on a live peer
  // leaves it in service.
  if (!result.ok() && agent->peer->ended()) {
    const std::string reason = result.error();
    co_await Agent::out_of_service(agent, reason);
  }
  // give_back spawns its own task, so closing the one-off session does not delay the returned
  // result.
  if (give_back) {
    auto ex = co_await asio::this_coro::executor;
    agent->give_back(ex, std::move(*give_back));
  }
  co_return TurnResult{std::move(result), std::move(snapshot)};
}

// A handle whose task runs `body` and keeps what it yields.
template <typename Body>
TurnHandle start_task(const asio::any_io_executor& ex, Body body, std::string name) {
  // The cell is created first and captured by both the task and the handle, so the yielded value
  // survives after the task ends.
  auto cell = std::make_shared<detail::TurnCell>();
  cell->task = rt::spawn(
      ex,
      [cell, body = std::move(body)]() mutable -> asio::awaitable<void> {
        auto yielded = co_await body();
        cell->set(std::move(yielded));
      },
      std::move(name));
  return TurnHandle(cell);
}

}  // namespace

// A missing or unknown state gives the expired error. Example: "finished" with no error_reason and
// no stop_reason yields a success with stop_reason "end_turn" and an empty session id.
TurnResult replay_result(json::Json snapshot) {
  snapshot["replayed"] = true;
  const std::string state = text_or(snapshot, "state", "");
  Result<types::PromptOutcome> result = fail("acp_result_expired: retained payload expired");
  if (state == "queued" || state == "running") {
    result = fail("acp_turn_in_progress: this admission is already owned");
  } else if (state == "acknowledged") {
    result = fail("acp_result_acknowledged: result is already held by the backend");
  } else if (state == "finished") {
    auto reason = snapshot.find("error_reason");
    if (reason != snapshot.end() && reason->is_string()) {
      result = fail(reason->get<std::string>());
    } else {
      types::PromptOutcome outcome;
      outcome.stop_reason = text_or(snapshot, "stop_reason", "end_turn");
      outcome.session_id = text_or(snapshot, "session_id", "");
      outcome.usage = usage_of(snapshot);
      // The raw "usage" object is also kept as extra, next to the parsed usage.
      if (auto u = snapshot.find("usage"); u != snapshot.end()) outcome.extra = *u;
      result = std::move(outcome);
    }
  }
  return TurnResult{std::move(result), std::move(snapshot)};
}

// A replay also runs as a task, so callers wait on it the same way as on a real turn.
TurnHandle Agent::replay_prompt(const asio::any_io_executor& ex, json::Json snapshot) {
  auto yielded = std::make_shared<TurnResult>(replay_result(std::move(snapshot)));
  return start_task(
      ex, [yielded]() -> asio::awaitable<TurnResult> { co_return std::move(*yielded); }, "acp prompt replay");
}

Result<TurnHandle> Agent::start_prompt(const asio::any_io_executor& ex, PromptSession session, std::string turn_id,
                                       std::string prompt, client::EventSink sink,
                                       std::optional<std::uint64_t> issued_at_ms) {
  return start_prompt(ex, std::move(session), std::move(turn_id), prompt::Prompt::from(std::move(prompt)),
                      std::move(sink), issued_at_ms);
}

Result<TurnHandle> Agent::start_prompt(const asio::any_io_executor& ex, PromptSession session, std::string turn_id,
                                       prompt::Prompt prompt, client::EventSink sink,
                                       std::optional<std::uint64_t> issued_at_ms) {
  // The size check runs before admission_lock is taken.
  DV_TRY(prompt.check_size());
  const std::string checkpoint = prompt.checkpoint();
  const std::optional<std::string> content_hash = prompt.content_hash();

  // Held until the function returns, so the lookup of an existing record and the admission below
  // run for one request at a time.
  std::lock_guard admission(admission_lock);
  record::admission::Request request;
  request.issued_at_ms = issued_at_ms;
  request.agent = id;
  request.conversation = session.key();
  request.turn = turn_id;
  request.prompt = checkpoint;
  request.generation = generation;
  if (content_hash) request.content_hash = *content_hash;
  request.continuation = session.continuation();

  DV_TRY_ASSIGN(auto retained, records->existing(request));
  // A repeated turn is answered from the record before the content and capacity checks, so it
  // replays even when capacity is exhausted.
  if (retained) return replay_prompt(ex, std::move(*retained));

  if (auto refused = prompt.unsupported(prompt::PromptCapabilities::from_agent(
          json::Json{{"promptCapabilities", prompt_capabilities}})))
    return fail("{}: the ACP agent does not accept {}", refused->code, refused->text);

  DV_TRY_ASSIGN(auto turn, turns.admit(session.key(), handler->approvals()));
  auto permit = preparations.try_acquire();
  if (!permit) return fail("ACP preparation capacity exceeded");

  DV_TRY_ASSIGN(auto admitted, records->admit(request));
  // admit can return a retained snapshot instead of a recording; that snapshot is replayed.
  if (auto* held = std::get_if<json::Json>(&admitted)) return replay_prompt(ex, std::move(*held));
  auto recording = std::get<record::Recording>(std::move(admitted));

  auto recording_sink = record::recording_sink(records, recording.result_id(), std::move(sink));
  auto owned = std::make_shared<OwnedTurn>(OwnedTurn{std::move(recording), std::move(prompt), std::move(turn),
                                                     std::move(session), shared_from_this(),
                                                     std::move(recording_sink), std::move(*permit)});
  // The lambda is not a coroutine. It passes its copy of owned into own_turn, whose frame then
  // keeps the turn alive.
  return start_task(
      ex, [owned]() -> asio::awaitable<TurnResult> { return own_turn(owned); }, "acp prompt");
}

asio::awaitable<TurnResult> Agent::prompt_recorded(PromptSession session, std::string turn_id, prompt::Prompt prompt,
                                                   client::EventSink sink,
                                                   std::optional<std::uint64_t> issued_at_ms) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto started = self->start_prompt(ex, std::move(session), std::move(turn_id), std::move(prompt), std::move(sink),
                                    issued_at_ms);
  // Refusals before the start come back with no snapshot.
  if (!started.ok()) co_return TurnResult{std::move(started).take_error(), std::nullopt};
  const TurnHandle handle = std::move(started).value();
  auto ended = co_await handle.wait();
  // A task that yields no value also comes back with no snapshot.
  if (!ended.ok()) co_return TurnResult{std::move(ended).take_error(), std::nullopt};
  co_return std::move(ended).value();
}

Status Agent::cancel(std::string_view conversation_id) {
  // Delegates to the turn table, which is given the handler's approvals and the peer.
  return turns.cancel(conversation_id, *handler->approvals(), *peer);
}

// The guard is taken by value, so the briefing text is cleared while the lock is still held, and
// the lock ends with the explicit unlock.
void Agent::spend_briefing(rt::MutexGuard held, Session& session) {
  session.briefing_text.reset();
  held.unlock();
}

}  // namespace reda_vovu_zira::acp::agent
