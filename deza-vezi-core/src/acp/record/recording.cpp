// Recording a running turn: its reply text, tool calls and result events, and
// its terminal result through the Recording handle.
#include "acp/record/recording.hpp"

#include "acp/client/event.hpp"
#include "acp/record/clock.hpp"
#include "acp/record/context.hpp"
#include "acp/record/context/retention.hpp"
#include "acp/record/records.hpp"
#include "acp/record/writer.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

// Returned by `observe_tool` when the result id has no running entry.
constexpr std::string_view kTurnFinished = "acp_turn_finished: cannot extend a terminal tool checkpoint";

// The running turn of an agent, conversation and turn id.
std::optional<std::size_t> running_turn(const Entries& entries, std::string_view agent, std::string_view conversation,
                                        std::string_view turn) {
  // Ended entries are skipped, so a retained finished turn with the same ids never receives new
  // events.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    if (!e.ended && e.agent == agent && e.conversation == conversation && e.turn == turn) return i;
  }
  return std::nullopt;
}

// Whether the event has a member of the name of a stamp, which the stamp
// replaces in its place.
bool carries_stamp_key(const Json& event, const Json& stamps) {
  // "sequence" always counts, because every stamped event gets one.
  if (event.contains("sequence")) return true;
  for (auto it = stamps.begin(); it != stamps.end(); ++it)
    if (event.contains(it.key())) return true;
  return false;
}

}  // namespace

Recording::Recording(std::string result_id, std::shared_ptr<Records> records)
    : result_id_(std::move(result_id)), records_(std::move(records)) {}

Recording::Recording(Recording&& other) noexcept
    : result_id_(std::move(other.result_id_)), records_(std::move(other.records_)), recorded_(other.recorded_) {
  // The moved-from handle is marked recorded, so its destructor does not finish the turn a second
  // time.
  other.recorded_ = true;
}

Recording& Recording::operator=(Recording&& other) noexcept {
  if (this == &other) return *this;
  // The old contents move into a temporary. Its destructor finishes any unfinished turn held here
  // as owner-stopped before the new one is taken over.
  Recording gone(std::move(*this));  // an unfinished turn held here is recorded as uncertain
  result_id_ = std::move(other.result_id_);
  records_ = std::move(other.records_);
  recorded_ = other.recorded_;
  other.recorded_ = true;
  return *this;
}

// A handle dropped before `finish` records the turn as failed with `kOwnerStopped`.
Recording::~Recording() {
  if (recorded_ || !records_) return;
  try {
    records_->finish(result_id_, Failed{std::string(kOwnerStopped)});
  } catch (...) {
    // Nothing can be reported from a destructor; the next open records the turn as uncertain.
  }
}

std::optional<json::Json> Recording::finish(const Outcome& outcome) {
  // A turn is finished at most once; later calls return nothing.
  if (recorded_ || !records_) return std::nullopt;
  recorded_ = true;
  return records_->finish(result_id_, outcome);
}

// Changes are made on a copy, so `state_` only changes when `commit` succeeds. A stored failure or
// a failed commit is logged and answered with an "unpersisted" object instead of a snapshot. With
// no running entry for the id, the snapshot stays empty but the copy is still committed.
std::optional<json::Json> Records::finish(std::string_view result_id, const Outcome& outcome) {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    if (state_.failure) {
      failure = *state_.failure;
    } else {
      State copy = state_;
      std::optional<Json> snapshot;
      if (auto at = running(copy.entries, result_id)) {
        Entry& e = copy.entries[*at].edit();
        const bool started = e.started.has_value();
        const std::string agent = e.agent;
        const std::string conversation = e.conversation;
        snapshot = e.finish(outcome);
        context::finish_continuation(copy, result_id);
        context::retention::touch(copy.contexts, agent, conversation);
        if (started && std::holds_alternative<Completed>(outcome)) {
          if (auto c = context::find(copy.contexts, agent, conversation)) {
            const Json& dossier = copy.contexts[*c]->dossier();
            // The briefing is cleared only after a started turn completes, and only when present
            // and non-null, so an entry is not edited for nothing.
            auto it = dossier.is_object() ? dossier.find("briefing") : dossier.end();
            if (it != dossier.end() && !it->is_null()) copy.contexts[*c].edit().set_dossier_member("briefing", nullptr);
          }
        }
      }
      auto committed = commit(copy);
      if (committed.ok()) return snapshot;
      failure = committed.error();
    }
  }
  log::get("reda_vovu_zira::acp::record")->error("acp: {}", failure);
  Json answer = Json::object();
  answer["state"] = "unpersisted";
  answer["error_reason"] = failure;
  return answer;
}

void Records::chunk(std::string_view result_id, std::string_view text) {
  std::lock_guard lock(mu_);
  auto& entries = state_.entries;
  // `chunk_at_` caches the last index, but entries can be removed or finished in between, so its
  // bounds, ended flag and result id are checked before reuse. Chunks for unknown or ended turns
  // are dropped.
  const bool same = chunk_at_ < entries.size() && !entries[chunk_at_]->ended &&
                    entries[chunk_at_]->result_id == result_id;
  if (!same) {
    auto at = running(entries, result_id);
    if (!at) return;
    chunk_at_ = *at;
  }
  entries[chunk_at_].edit_memory().tail.edit_memory().push(text);
}

Status Records::observe_tool(std::string_view result_id, const json::Json& update) {
  DV_TRY(change<bool>(false, [&](State& copy) -> Result<bool> {
    auto at = running(copy.entries, result_id);
    if (!at) return fail(std::string(kTurnFinished));
    tools::Checkpoint next = *copy.entries[*at]->tools;
    next.observe(result_id, update);
    // The entry is edited only when observing actually changed the checkpoint.
    if (!(next == *copy.entries[*at]->tools)) copy.entries[*at].edit().tools = Cow<tools::Checkpoint>(std::move(next));
    return true;
  }));
  return {};
}

std::optional<json::Json> Records::event(std::string_view agent, std::string_view conversation, std::string_view turn,
                                         json::Json event) {
  // Nothing is returned when the event was not stamped: not an object, a stored failure, no
  // running turn, or the sequence exhausted.
  if (!stamp_event(agent, conversation, turn, event, nullptr)) return std::nullopt;
  return event;
}

std::optional<std::string> Records::event_text(std::string_view agent, std::string_view conversation,
                                               std::string_view turn, json::Json event) {
  std::string text;
  if (!stamp_event(agent, conversation, turn, event, &text)) return std::nullopt;
  return text;
}

bool Records::stamp_event(std::string_view agent, std::string_view conversation, std::string_view turn,
                          json::Json& event, std::string* text) {
  if (!event.is_object()) return false;
  std::lock_guard lock(mu_);
  if (state_.failure) return false;
  auto at = running_turn(state_.entries, agent, conversation, turn);
  // `UINT64_MAX` stops the sequence before it would wrap to 0.
  if (!at || state_.entries[*at]->last_sequence == UINT64_MAX) return false;

  Entry& e = state_.entries[*at].edit();  // `last_sequence` is stored: the entry's text is made again
  const std::uint64_t sequence = ++e.last_sequence;
  const Stamps& stamps = turn_stamps(e);
  std::string compact;
  // With event {"a":1} and sequence 7, the text becomes {"a":1,"sequence":7 followed by the cached
  // stamp text and the brace. An empty event "{" gets no comma. When the event already has a stamp
  // key, the tree path is used so the stamp replaces it instead of duplicating the key.
  if (text && !carries_stamp_key(event, stamps.object)) {
    // The stamps go behind the event's own members, as the tree below would
    // put them, written as text: the event is not grown, copied or walked
    // again for them.
    compact.reserve(256);
    writer::value(compact, event);
    compact.pop_back();  // the closing brace
    if (compact.size() > 1) compact += ',';
    compact += R"("sequence":)";
    compact += std::to_string(sequence);
    compact += stamps.text;
    compact += '}';
  } else {
    event["sequence"] = sequence;
    for (auto it = stamps.object.begin(); it != stamps.object.end(); ++it) event[it.key()] = it.value();
    compact = writer::compact(event);
  }

  replay::Window& w = e.window.edit_memory();
  const std::size_t before = w.bytes;
  if (text) *text = compact;
  w.append(sequence, std::move(compact));
  // The record total follows this window's change in size.
  window_bytes_ = window_bytes_ - before + w.bytes;

  // Past the record's budget, the oldest turns lose their oldest events first.
  for (std::size_t i = 0; window_bytes_ > kRecordWindowBytes && i < state_.entries.size(); ++i) {
    if (state_.entries[i]->window->events.empty()) continue;
    replay::Window& older = state_.entries[i].edit_memory().window.edit_memory();
    while (window_bytes_ > kRecordWindowBytes && !older.events.empty()) {
      window_bytes_ -= older.events.front().size();
      older.drop_oldest();
    }
  }
  return true;
}

// The stamp object and text are cached and rebuilt only when the result id, turn, generation or
// session differ from the cached entry.
const Records::Stamps& Records::turn_stamps(const Entry& e) {
  auto& k = stamps_;
  if (!k.valid || k.result_id != e.result_id || k.turn != e.turn || k.generation != e.generation ||
      k.session != e.session) {
    k.object = Json::object();
    k.object["replay_protocol"] = 1;
    k.object["result_id"] = e.result_id;
    k.object["generation"] = e.generation;
    k.object["turn_id"] = e.turn;
    if (e.session) e.session->project(k.object);
    // The compact object, for example {"x":1,"y":2}, becomes ,"x":1,"y":2, ready to follow the
    // sequence member.
    k.text = writer::compact(k.object);  // never empty: it has the four above
    k.text.front() = ',';
    k.text.pop_back();
    k.result_id = e.result_id;
    k.turn = e.turn;
    k.generation = e.generation;
    k.session = e.session;
    k.valid = true;
  }
  return k;
}

// Recomputes the total from every window, for use when the entries have been replaced rather than
// appended to.
void Records::recount_windows() {
  window_bytes_ = 0;
  for (const auto& e : state_.entries) window_bytes_ += e->window->bytes;
}

// The view points into `event` and is valid only while that event lives and is unchanged.
std::optional<std::string_view> message_chunk(const client::AcpEvent& event) {
  const auto* update = std::get_if<client::AcpEvent::Update>(&event.event);
  if (update == nullptr || !update->update.is_object()) return std::nullopt;
  const Json& u = update->update;
  auto kind = u.find("sessionUpdate");
  if (kind == u.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "agent_message_chunk")
    return std::nullopt;
  auto content = u.find("content");
  if (content == u.end() || !content->is_object()) return std::nullopt;
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return std::nullopt;
  return std::string_view(text->get_ref<const std::string&>());
}

std::shared_ptr<const std::function<void(client::AcpEvent)>> recording_sink(
    std::shared_ptr<Records> records, std::string result_id,
    std::shared_ptr<const std::function<void(client::AcpEvent)>> next) {
  return std::make_shared<const std::function<void(client::AcpEvent)>>(
      [records = std::move(records), result_id = std::move(result_id),
       next = std::move(next)](client::AcpEvent event) {
        // The chunk is recorded before the event is moved to `next`, because the view from
        // `message_chunk` points into it.
        if (auto text = message_chunk(event)) records->chunk(result_id, *text);
        if (next && *next) (*next)(std::move(event));
      });
}

}  // namespace reda_vovu_zira::acp::record
