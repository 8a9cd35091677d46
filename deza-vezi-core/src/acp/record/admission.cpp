// Admission of prompt turns: `Records::existing` and `Records::admit`.
#include "acp/record/admission.hpp"

#include <algorithm>

#include "acp/record/clock.hpp"
#include "acp/record/context.hpp"
#include "acp/record/context/retention.hpp"
#include "acp/record/records.hpp"
#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

constexpr std::string_view kIdentityInvalid = "acp_turn_identity_invalid: identifiers must be 1..256 bytes";
constexpr std::string_view kPromptCapacity =
    "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget";
constexpr std::string_view kConflict = "acp_turn_conflict: retained admission has different content or timestamp";
constexpr std::string_view kExpired =
    "acp_admission_expired: request is outside this profile's retained admission window";
constexpr std::string_view kRequired =
    "acp_admission_required: compacted history requires a stable original admission timestamp";
constexpr std::string_view kCapacity = "acp_record_capacity: acknowledge retained results before another turn";

// Length is counted in bytes.
bool identifier_ok(std::string_view s) { return !s.empty() && s.size() <= kMaxIdentifierBytes; }

// The retained turn of the request: the first entry with its agent, conversation and turn.
std::optional<std::size_t> retained(const Entries& entries, const admission::Request& r) {
  // Linear scan in entry order; only the first match counts.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    if (e.agent == r.agent && e.conversation == r.conversation && e.turn == r.turn) return i;
  }
  return std::nullopt;
}

// The retained turn's snapshot, or the conflict when the request differs.
Result<Json> same_turn(const Entry& e, const admission::Request& r, const std::string& hash) {
  // A resent turn must match both hash and issued_at_ms, two absent timestamps being equal.
  // Example: the same turn id with an edited prompt gives another hash and the conflict.
  if (e.payload_hash != hash || e.issued_at_ms != r.issued_at_ms) return fail(std::string(kConflict));
  return e.snapshot(now_ms());
}

}  // namespace

// Three shapes, hashed via compact JSON: [prompt, content_hash, continuation or null] with a
// content hash, [prompt, continuation] with only a continuation, else the prompt string alone.
std::string admission::Request::payload_hash() const {
  if (content_hash) {
    Json parts = Json::array();
    parts.push_back(prompt);
    parts.push_back(*content_hash);
    parts.push_back(continuation != nullptr ? *continuation : Json(nullptr));
    return context::sha256_hex(writer::compact(parts));
  }
  if (continuation != nullptr) {
    Json parts = Json::array();
    parts.push_back(prompt);
    parts.push_back(*continuation);
    return context::sha256_hex(writer::compact(parts));
  }
  return context::sha256_hex(prompt);
}

Result<std::optional<Json>> Records::existing(const admission::Request& request) {
  // Hashed before entering change, so the callback only compares.
  const std::string hash = request.payload_hash();
  return change<std::optional<Json>>(true, [&](State& copy) -> Result<std::optional<Json>> {
    auto at = retained(copy.entries, request);
    // No retained turn is an empty result, not an error.
    if (!at) return std::optional<Json>{};
    DV_TRY_ASSIGN(Json snapshot, same_turn(*copy.entries[*at], request, hash));
    return std::optional<Json>(std::move(snapshot));
  });
}

Result<std::variant<Recording, Json>> Records::admit(const admission::Request& request) {
  const std::string hash = request.payload_hash();
  // Identity and prompt size are checked before any state is touched, so these failures change
  // nothing.
  if (!identifier_ok(request.agent) || !identifier_ok(request.conversation) || !identifier_ok(request.turn))
    return fail(std::string(kIdentityInvalid));
  if (writer::string_bytes(request.prompt) > kMaxPromptJsonBytes) return fail(std::string(kPromptCapacity));

  // The new turn's result id, or the retained turn's snapshot.
  using Admitted = std::variant<std::string, Json>;
  DV_TRY_ASSIGN(Admitted admitted, change<Admitted>(true, [&](State& copy) -> Result<Admitted> {
    if (auto at = retained(copy.entries, request)) {
      DV_TRY_ASSIGN(Json snapshot, same_turn(*copy.entries[*at], request, hash));
      return Admitted(std::move(snapshot));
    }

    const std::uint64_t now = now_ms();
    if (request.issued_at_ms) {
      std::uint64_t issued = *request.issued_at_ms;
      // Example: with the floor at 5000, a request issued at 5000 is expired, as is one further
      // behind now than kWindowBackMs or further ahead than kWindowAheadMs.
      if (since(now, issued) > admission::kWindowBackMs || issued > now + admission::kWindowAheadMs ||
          issued <= copy.admission_floor_ms)
        return fail(std::string(kExpired));
    } else if (durable() && copy.admission_floor_ms > 0) {
      // A durable record refuses a request without a timestamp once the floor has been raised,
      // since it cannot be placed against the floor.
      return fail(std::string(kRequired));
    }

    // Room: released turns give way, oldest first, raising the floor so that
    // none of them can be admitted again as new.
    while (copy.entries.size() >= kMaxEntries) {
      // Entries stay in admission order, so the first released one is the oldest; unreleased
      // entries are never evicted.
      auto victim = std::find_if(copy.entries.begin(), copy.entries.end(),
                                 [](const Cow<Entry>& e) { return e->released.has_value(); });
      if (victim == copy.entries.end()) return fail(std::string(kCapacity));
      // Example: evicting a turn issued at 7000 with the floor at 5000 raises the floor to 7000,
      // so a resend of that turn is refused as expired; a turn without issued_at uses its creation
      // time.
      copy.admission_floor_ms = std::max(copy.admission_floor_ms, (*victim)->issued_at_ms.value_or((*victim)->created));
      copy.entries.erase(victim);
    }
    auto unreleased = std::count_if(copy.entries.begin(), copy.entries.end(),
                                    [](const Cow<Entry>& e) { return !e->released.has_value(); });
    // Even with room, unreleased turns have their own cap.
    if (static_cast<std::size_t>(unreleased) >= kMaxUnreleased) return fail(std::string(kCapacity));

    std::string result_id;
    // Draws ids until one is unused among retained entries; a failing new_id ends the admission
    // with its error.
    for (;;) {
      DV_TRY_ASSIGN(result_id, new_id());
      bool taken = std::any_of(copy.entries.begin(), copy.entries.end(),
                               [&](const Cow<Entry>& e) { return e->result_id == result_id; });
      if (!taken) break;
    }

    const context::Admission who{request.agent, request.conversation, request.turn, request.continuation};
    // A failed claim aborts the whole change before any entry is added.
    DV_TRY(context::claim_continuation(copy.contexts, who));
    std::optional<std::string> binding = context::binding(copy.contexts, request.agent, request.conversation);
    context::retention::touch(copy.contexts, request.agent, request.conversation);
    DV_TRY_ASSIGN(tools::Checkpoint inherited, context::inherited_tools(copy.contexts, who));

    // Older entries of this conversation are flagged claimed; edit() gives each its own copy
    // before the write.
    for (auto& e : copy.entries)
      if (!e->conversation_claimed && e->agent == request.agent && e->conversation == request.conversation)
        e.edit().conversation_claimed = true;

    Entry fresh;
    fresh.agent = std::string(request.agent);
    fresh.conversation = std::string(request.conversation);
    fresh.turn = std::string(request.turn);
    fresh.result_id = result_id;
    fresh.generation = request.generation;
    fresh.payload_hash = hash;
    // Shared and immutable, so later copies of the state share the prompt text.
    fresh.prompt = std::make_shared<const std::string>(request.prompt);
    fresh.issued_at_ms = request.issued_at_ms;
    fresh.created = now;
    fresh.tools = Cow<tools::Checkpoint>(std::move(inherited));
    if (request.continuation != nullptr) fresh.continued_from = *request.continuation;
    fresh.session_binding = std::move(binding);
    copy.entries.emplace_back(std::move(fresh));
    return Admitted(std::move(result_id));
  }));

  // A retained snapshot is returned as is; a new turn becomes a Recording for its result id,
  // holding a shared pointer to these records.
  if (auto* snapshot = std::get_if<Json>(&admitted)) return std::variant<Recording, Json>(std::move(*snapshot));
  return std::variant<Recording, Json>(
      std::in_place_type<Recording>, std::move(std::get<std::string>(admitted)), weak_from_this().lock());
}

}  // namespace reda_vovu_zira::acp::record
