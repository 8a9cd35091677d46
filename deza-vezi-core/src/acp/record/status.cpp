// What a reader asks of a retained turn: its status, the events it missed and
// the acknowledgement that lets the record drop the result.
#include "acp/record/clock.hpp"
#include "acp/record/projection.hpp"
#include "acp/record/records.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

// The answer when there is no turn to show. It reports state "idle" with result protocol 1 and the
// retention seconds from projection.
Json idle() {
  Json s = Json::object();
  s["state"] = "idle";
  s["result_protocol"] = 1;
  s["retention_secs"] = projection::kRetentionSecs;
  return s;
}

// Scans from the front, so if an (agent, conversation, turn) triple occurs more than once, the
// earliest entry wins. Records::read scans from the back instead.
std::optional<std::size_t> first_turn(const Entries& entries, std::string_view agent, std::string_view conversation,
                                      std::string_view turn) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    if (e.agent == agent && e.conversation == conversation && e.turn == turn) return i;
  }
  return std::nullopt;
}

}  // namespace

// With no turn given, the newest entry of the conversation is used. A missing or already claimed
// entry reads as idle. With a turn given, a missing entry is an error.
Result<Json> Records::read(std::string_view agent, std::string_view conversation,
                           std::optional<std::string_view> turn, bool claim) {
  return change<Json>(true, [&](State& copy) -> Result<Json> {
    std::optional<std::size_t> at;
    // The i-- > 0 form visits size-1 down to 0 and does nothing on an empty list without unsigned
    // underflow.
    for (std::size_t i = copy.entries.size(); i-- > 0;) {
      const Entry& e = *copy.entries[i];
      if (e.agent == agent && e.conversation == conversation && (!turn || e.turn == *turn)) {
        at = i;
        break;
      }
    }
    if (!at) {
      if (turn) return fail("acp_result_unavailable: unknown turn or retention window elapsed");
      return idle();
    }
    const Entry& e = *copy.entries[*at];
    if (!turn && e.conversation_claimed) return idle();
    Json snapshot = e.snapshot(now_ms());
    // The snapshot is taken before the flag is set, so this reply still shows the unclaimed turn.
    // Only an ended turn is claimed, and later turnless reads then return idle.
    if (claim && e.ended && !e.conversation_claimed) copy.entries[*at].edit().conversation_claimed = true;
    return snapshot;
  });
}

// The identity check applies only when the caller supplies one. With last_sequence 10 and an
// available window, cursor 12 fails. A loaded entry has no available window, so its cursor is not
// range-checked.
Result<Json> Records::replay(std::string_view agent, std::string_view conversation, std::string_view turn,
                             std::uint64_t cursor, std::optional<ResultIdentity> identity) {
  return change<Json>(true, [&](State& copy) -> Result<Json> {
    auto at = first_turn(copy.entries, agent, conversation, turn);
    if (!at) return fail("acp_result_unavailable: replay identity is not retained");
    const Entry& e = *copy.entries[*at];
    if (identity && (identity->result_id != e.result_id || identity->generation != e.generation))
      return fail("acp_result_identity_mismatch: replay belongs to another result");
    if (e.window->available && e.last_sequence < cursor)
      return fail("acp_replay_cursor_invalid: cursor is beyond this turn");
    Json snapshot = e.snapshot(now_ms());
    snapshot["replay"] = e.window->page(cursor, e.last_sequence);
    return snapshot;
  });
}

// Checks run in order: identity, then still running, then expired. An already acknowledged result
// is not refused, so repeating the ACK releases it again and returns a fresh snapshot.
Result<Json> Records::ack(std::string_view agent, std::string_view conversation, std::string_view turn,
                          std::string_view result_id, std::uint64_t generation) {
  return change<Json>(true, [&](State& copy) -> Result<Json> {
    auto at = first_turn(copy.entries, agent, conversation, turn);
    if (!at) return fail("acp_result_unavailable: ACK identity is not retained");
    const Entry& current = *copy.entries[*at];
    if (current.result_id != result_id || current.generation != generation)
      return fail("acp_result_identity_mismatch: ACK belongs to another result");
    if (!current.ended) return fail("acp_result_not_finished: cannot acknowledge a running turn");
    if (current.released == "expired") return fail("acp_result_expired: cannot acknowledge an expired result");
    Entry& e = copy.entries[*at].edit();
    e.release("acknowledged");
    e.conversation_claimed = true;
    return e.snapshot(now_ms());
  });
}

}  // namespace reda_vovu_zira::acp::record
