// Records: the conversation record of one record directory in memory: the
// state, the journal that keeps it on disk (none for a memory-only record) and
// the lock under which every operation runs. Every change is made on a copy
// that shares untouched turns and contexts, compared with the current state,
// written whole when it differs, and adopted only after the write succeeded;
// a failed write leaves a stored failure that refuses all later work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/record/context/retention.hpp"
#include "acp/record/journal.hpp"
#include "acp/record/prune.hpp"
#include "acp/record/recording.hpp"
#include "acp/record/state.hpp"
#include "acp/usage/session_usage.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record {

namespace admission {
struct Request;
}
class Recording;

// A result of another turn, as a reader names it: result id and generation.
struct ResultIdentity {
  std::string_view result_id;
  std::uint64_t generation = 0;
};

// Bounds of the replay windows of one record.
inline constexpr std::size_t kRecordWindowBytes = 8388608;

class Records : public std::enable_shared_from_this<Records> {
 public:
  // A record with this journal (none: kept in memory only) and state.
  Records(std::optional<journal::Journal> journal, State state);
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // A record kept in memory only: new state, nothing written, nothing survives.
  static std::shared_ptr<Records> in_memory();

  bool durable() const { return journal_.has_value(); }

  // --- conversation contexts -------------------------------------------------

  // Stores the dossier of a conversation under an identity binding, evicting
  // the least recently active contexts to stay within the retention budget.
  Status save_context(std::string_view agent, std::string_view conversation, std::string_view binding,
                      json::Json dossier);
  // The stored dossier when its binding matches; none without a context; a
  // context under another binding is refused, or forgotten when `forget`.
  Result<std::optional<json::Json>> context(std::string_view agent, std::string_view conversation,
                                            std::string_view binding, bool forget);
  // Forgets the conversation's context; whether one was removed.
  Result<bool> remove_context(std::string_view agent, std::string_view conversation);
  // Moves the agent's contexts from one identity binding to another, freezing
  // their session bindings; the number moved.
  Result<std::size_t> rebind_all(std::string_view agent, std::string_view from, std::string_view to,
                                 std::optional<std::string_view> adapter_version);
  // The conversation's retained interruption with its session "binding".
  Result<std::optional<json::Json>> continuation(std::string_view agent, std::string_view conversation);

  // --- admission -----------------------------------------------------------------

  // The snapshot of the retained turn with the request's agent, conversation
  // and turn; none when there is no such turn. Enters nothing.
  Result<std::optional<json::Json>> existing(const admission::Request& request);
  // Enters the turn under a new result id and writes it before returning its
  // Recording; a turn already retained answers its snapshot instead.
  Result<std::variant<Recording, json::Json>> admit(const admission::Request& request);

  // --- a running turn ---------------------------------------------------------

  // Records that the turn was dispatched on its session, with the session's
  // usage account.
  Status start_session(std::string_view result_id, const usage::SessionUsage& usage);
  // Stores the session's current usage account on the running turn.
  Status observe(std::string_view result_id, const usage::SessionUsage& usage);
  // Adds agent reply text to the running turn's tail (memory only, never fails).
  void chunk(std::string_view result_id, std::string_view text);
  // Keeps a tool-call update in the running turn's checkpoint, written.
  Status observe_tool(std::string_view result_id, const json::Json& update);
  // Numbers and stamps a result event of the running turn and keeps it for
  // replay (memory only); none when the event must not be sent.
  std::optional<json::Json> event(std::string_view agent, std::string_view conversation, std::string_view turn,
                                  json::Json event);
  // The same, answering the stamped event's compact text (what the replay
  // window keeps and the link sends).
  std::optional<std::string> event_text(std::string_view agent, std::string_view conversation,
                                        std::string_view turn, json::Json event);

  // --- status, replay and acknowledgement -----------------------------------

  // The snapshot of the turn, or of the conversation's latest unclaimed turn,
  // or the idle status; `claim` claims a finished turn for its conversation.
  Result<json::Json> read(std::string_view agent, std::string_view conversation,
                          std::optional<std::string_view> turn, bool claim);
  // The turn's snapshot with a "replay" page of the events after `cursor`.
  Result<json::Json> replay(std::string_view agent, std::string_view conversation, std::string_view turn,
                            std::uint64_t cursor, std::optional<ResultIdentity> identity);
  // Releases the finished result as "acknowledged"; its snapshot.
  Result<json::Json> ack(std::string_view agent, std::string_view conversation, std::string_view turn,
                         std::string_view result_id, std::uint64_t generation);

  // --- inspection ---------------------------------------------------------------

  // A copy of the current state (it shares the records; changing the copy
  // does not change the record).
  State state() const;

  // Retention budget of contexts (tests shorten it).
  void set_retention_limits(const context::retention::Limits& limits);

  // Replaces the current state as if it had been written (bench and tests set
  // up large states this way); written through the journal when there is one.
  Status install(State state);

 private:
  // Numbers, stamps and keeps `event`; with `text`, also its compact text.
  bool stamp_event(std::string_view agent, std::string_view conversation, std::string_view turn,
                   json::Json& event, std::string* text);
  // The discipline of every changing operation: lock, answer a stored failure,
  // copy (and prune) the state, apply `op` to the copy, then `commit`.
  template <typename T, typename Op>
  Result<T> change(bool prune_first, Op&& op) {
    std::lock_guard lock(mu_);
    if (state_.failure) return fail(*state_.failure);
    State copy = state_;
    if (prune_first) prune(copy);
    Result<T> answer = op(copy);
    if (!answer.ok()) return answer;
    DV_TRY(commit(copy));
    return answer;
  }

  // The discipline of an operation that only reads: lock, answer a stored
  // failure, apply `op` to the current state (no copy).
  template <typename T, typename Op>
  Result<T> look(Op&& op) const {
    std::lock_guard lock(mu_);
    if (state_.failure) return fail(*state_.failure);
    return op(static_cast<const State&>(state_));
  }

  // Compares the copy with the current state; writes and adopts it when it
  // differs. A failed write becomes the stored failure. Lock held.
  Status commit(State& copy);

  friend class Recording;
  // The terminal result of the running turn (Recording::finish). Lock taken here.
  std::optional<json::Json> finish(std::string_view result_id, const Outcome& outcome);
  // The sum of the bytes kept by the replay windows of the current state.
  void recount_windows();

  std::optional<journal::Journal> journal_;
  mutable std::mutex mu_;
  State state_;
  context::retention::Limits retention_;
  // Bytes kept by all replay windows of `state_` (lock held to read or change).
  std::size_t window_bytes_ = 0;
  // Where `chunk` found its running turn last: a stream of chunks finds its
  // entry without a scan (checked before use; lock held).
  std::size_t chunk_at_ = 0;
  // The stamps that follow an event's sequence, for the entry that was
  // stamped last: the same for every event of a turn while its session
  // account stays (lock held). `object` holds them in their order
  // ("replay_protocol", ..., the session's keys last); `text` is the same
  // as the members that go behind the sequence (",\"replay_protocol\":1,...").
  struct Stamps {
    bool valid = false;
    std::string result_id;
    std::string turn;
    std::uint64_t generation = 0;
    std::shared_ptr<const usage::SessionUsage> session;
    json::Json object;
    std::string text;
  } stamps_;
  // The stamps of `e`, made again when its turn or session account changed.
  const Stamps& turn_stamps(const Entry& e);
};

// The answer of every operation once a write failed.
std::string journal_failed(std::string_view write_error);

}  // namespace reda_vovu_zira::acp::record
