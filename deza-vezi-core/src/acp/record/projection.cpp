/*
 * Builds the JSON status snapshot of a retained turn and carries out the two transitions that end
 * it. `finish` stores a size-bounded terminal result built from the reply tail and the outcome,
 * then returns the new snapshot. `release` drops the turn's payload but keeps its identity and
 * `last_sequence`. `snapshot` reports one state, checked in this order: released, finished
 * (terminal set), running (started set), queued. So once `release` has run, it outranks everything
 * `finish` recorded.
 */
#include "acp/record/projection.hpp"

#include "acp/record/clock.hpp"
#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

// The text kept behind the cut marker is sized so that marker plus kept text together fit in
// `limits::kReplyTailBytes`.
constexpr std::size_t kKeptTextBytes = limits::kReplyTailBytes - projection::kCutMarker.size();

}  // namespace

Json Entry::snapshot(std::uint64_t now) const {
  Json s = Json::object();
  s["agent"] = agent;
  s["conversation_id"] = conversation;
  s["turn_id"] = turn;
  s["result_id"] = result_id;
  s["generation"] = generation;
  s["replay_protocol"] = 1;
  s["last_sequence"] = last_sequence;
  s["result_protocol"] = 1;
  s["retention_secs"] = projection::kRetentionSecs;
  if (session) session->project(s);
  if (!released) s["tool_checkpoint"] = tools->to_json();
  if (continued_from) s["continued_from"] = *continued_from;
  // A continuation is offered only for an interrupted terminal result on a turn that has a session
  // binding to resume; the interrupted flag alone does not require one.
  if (context::interrupted(terminal.get())) {
    s["interrupted"] = true;
    if (session_binding) {
      Json c = Json::object();
      c["binding"] = *session_binding;
      c["turn_id"] = turn;
      c["result_id"] = result_id;
      c["generation"] = generation;
      s["continuation"] = std::move(c);
    }
  }
  // Terminal members are merged after the identity fields and before "state" is set, so a terminal
  // member never supplies the state. A released entry shows none of them.
  if (!released && terminal && terminal->is_object())
    for (auto it = terminal->begin(); it != terminal->end(); ++it) s[it.key()] = it.value();
  if (released) {
    s["state"] = *released;
    if (*released == "expired") s["error_reason"] = projection::kExpired;
  } else if (terminal) {
    s["state"] = "finished";
    // An unset `ended` falls back to `now`, giving 0 ms rather than failing.
    s["ended_ago_ms"] = since(now, ended.value_or(now));
  } else if (started) {
    s["state"] = "running";
    s["running_for_ms"] = since(now, *started);
  } else {
    s["state"] = "queued";
    s["waiting_for_ms"] = since(now, created);
  }
  return s;
}

Json Entry::finish(const Outcome& outcome) {
  // The session projection also goes into the final snapshot, so its compact size counts against
  // `kMaxTerminalBytes` together with the terminal object.
  std::size_t session_bytes = session ? writer::compact(session->to_json()).size() : 0;
  // The kept text is copied once, behind the cut marker when text was dropped.
  std::string_view kept = tail->text.view();
  const bool truncated = tail->truncated;
  std::string text;
  // For a truncated tail, at most `kKeptTextBytes` are kept from the end. The cut moves forward to
  // a character boundary, so no UTF-8 sequence is split. For example, text 100 bytes over the
  // limit loses its first 100 bytes, or a few more to reach a boundary.
  if (truncated) {
    if (kept.size() > kKeptTextBytes)
      kept.remove_prefix(limits::char_boundary_at_or_after(kept, kept.size() - kKeptTextBytes));
    text.reserve(projection::kCutMarker.size() + kept.size());
    text.append(projection::kCutMarker);
  }
  text.append(kept);

  Json t = Json::object();
  t["text"] = std::move(text);
  t["text_truncated"] = truncated;
  std::optional<std::string> session_id;
  if (const auto* failed = std::get_if<Failed>(&outcome)) {
    t["error_reason"] = failed->reason;
  } else {
    const auto& done = std::get<Completed>(outcome);
    t["stop_reason"] = done.stop_reason;
    if (done.usage) t["usage"] = *done.usage;
    // A session id is only adopted when the entry has no session yet and the id is non-empty and
    // at most 256 bytes.
    if (!session && !done.session_id.empty() && done.session_id.size() <= 256) {
      session_id = done.session_id;
      t["session_id"] = done.session_id;
    }
  }
  auto over = [&](const Json& v) { return writer::compact(v).size() + session_bytes > kMaxTerminalBytes; };
  // Over the limit, the result shrinks to text, truncation flag, the too-large error and the
  // session id; `stop_reason` and `usage` are dropped.
  if (over(t)) {
    Json fallback = Json::object();
    fallback["text"] = std::move(t["text"]);
    fallback["text_truncated"] = truncated;
    fallback["error_reason"] = projection::kTooLarge;
    if (session_id) fallback["session_id"] = *session_id;
    t = std::move(fallback);
    // Each round keeps the second half of the current text from a character boundary, behind the
    // marker and a newline. A 1000-byte text becomes marker, "\n" and its last 500 bytes.
    while (over(t)) {
      const std::string& current = t["text"].get_ref<const std::string&>();
      std::size_t cut = limits::char_boundary_at_or_after(current, current.size() / 2);
      std::string halved = std::string(projection::kCutMarker) + "\n" + current.substr(cut);
      t["text"] = std::move(halved);
      t["text_truncated"] = true;
    }
  }
  terminal = std::make_shared<const Json>(std::move(t));
  // The tail is emptied once its text is in the terminal result; `ended` and the snapshot share
  // one `now`, so `ended_ago_ms` is 0 here.
  tail = Cow<limits::ReplyTail>();
  std::uint64_t now = now_ms();
  ended = now;
  return snapshot(now);
}

void Entry::release(std::string reason) {
  released = std::move(reason);
  // The replay window is cleared up to `last_sequence`, but the counter itself stays, so the
  // snapshot still reports it.
  window.edit().clear_to(last_sequence);
  terminal.reset();
  prompt.reset();
  session.reset();
  tools = Cow<tools::Checkpoint>();
  tail = Cow<limits::ReplyTail>();
}

}  // namespace reda_vovu_zira::acp::record
