/*
 * Keeps what the record holds per agent conversation and the rules for continuing an interrupted
 * turn. Each Context keeps its dossier and interruption as shared blobs of value plus compact
 * text, and caches the rest of its encoding in `head_` and `tail_`, so `encode` emits pieces
 * without serialising again. At admission `claim_continuation` checks a parent identity against
 * the retained interruption and records the claim in `continuation_turn`, and `inherited_tools`
 * supplies the starting tool checkpoint. When a turn ends, `finish_continuation` either retains
 * its interruption or drops the claim. `session_binding` gives the identity that parents and
 * entries are compared with.
 */
#include "acp/record/context.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>
#include <utility>

#include "acp/record/clock.hpp"
#include "acp/record/reader.hpp"
#include "acp/record/state.hpp"
#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record::context {
namespace {

// The position in this array is the index `from_json` uses in `m`. The four entries without a
// false flag are dereferenced there without a null check, and the others are tested first.
constexpr std::array<reader::Field, 8> kFields{{
    {"agent"},
    {"conversation"},
    {"binding"},
    {"dossier"},
    {"interruption", false},
    {"continuation_turn", false},
    {"touched_ms", false},
    {"session", false},
}};

bool within(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

Result<std::optional<std::string>> optional_string(const Json* v) {
  // A missing or null member gives an empty optional. A present member that is not a string fails
  // inside `reader::string`.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  DV_TRY_ASSIGN(auto s, reader::string(*v));
  return std::optional<std::string>(std::move(s));
}

void put_string(std::string& out, std::string_view s) { writer::string(out, s); }

void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}

// The entry with this result id (first match in list order).
std::optional<std::size_t> entry_of(const Entries& entries, std::string_view result_id) {
  // A linear scan, so the first match wins when ids repeat.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i]->result_id == result_id) return i;
  return std::nullopt;
}

}  // namespace

Context::Context(std::string agent_, std::string conversation_, std::string binding_, Json dossier,
                 std::uint64_t touched)
    : agent(std::move(agent_)), conversation(std::move(conversation_)), binding(std::move(binding_)),
      touched_ms(touched) {
  // Goes through `set_dossier` so that the compact text is computed once, here, with the value.
  set_dossier(std::move(dossier));
}

std::shared_ptr<const Context::Blob> Context::blob(Json value) {
  std::string text = writer::compact(value);
  // The text is made once per blob. Copies of a context share the blob, and `dossier_bytes`,
  // `encode` and `operator==` read this text.
  return std::make_shared<const Blob>(Blob{std::move(value), std::move(text)});
}

void Context::set_dossier(Json dossier) { dossier_ = blob(std::move(dossier)); }

void Context::set_dossier_member(std::string_view key, Json value) {
  // Copies the whole dossier and builds a new blob, so contexts that share the old blob keep the
  // old value.
  Json d = dossier_->value;
  d[std::string(key)] = std::move(value);
  set_dossier(std::move(d));
}

void Context::set_interruption(std::optional<Json> interruption) {
  if (!interruption) {
    // Dropping the blob is how "no interruption" is kept, and `encode` then writes null.
    interruption_.reset();
    return;
  }
  interruption_ = blob(std::move(*interruption));
}

void Context::encode(std::vector<std::string_view>& pieces) const {
  // The views pushed below point into `head_`, `tail_` and the blobs, so the context must outlive
  // the pieces and must not change until they are written. `Cow::edit` calls `stored_changed`,
  // which clears both cached texts. Joined, the pieces form
  // {"agent":..,"conversation":..,"binding":..,"dossier":D,"interruption":I|null,"continuation_turn":..,"touched_ms":N,"session":..}.
  const std::string& head = head_.get([this] {
    std::string out = "{\"agent\":";
    put_string(out, agent);
    out += ",\"conversation\":";
    put_string(out, conversation);
    out += ",\"binding\":";
    put_string(out, binding);
    out += ",\"dossier\":";
    return out;
  });
  const std::string& tail = tail_.get([this] {
    std::string out = ",\"continuation_turn\":";
    put_optional(out, continuation_turn);
    out += ",\"touched_ms\":";
    out += std::to_string(touched_ms);
    out += ",\"session\":";
    put_optional(out, session);
    out += '}';
    return out;
  });
  pieces.emplace_back(head);
  pieces.emplace_back(dossier_->text);
  // A literal view has static storage, so it stays valid with the other pieces.
  pieces.emplace_back(",\"interruption\":");
  pieces.emplace_back(interruption_ ? std::string_view(interruption_->text) : std::string_view("null"));
  pieces.emplace_back(tail);
}

Result<Context> Context::from_json(const Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Context"));
  Context c;
  // Fields 0 to 3 are required members, read in the order of `kFields`.
  DV_TRY_ASSIGN(c.agent, reader::string(*m[0]));
  DV_TRY_ASSIGN(c.conversation, reader::string(*m[1]));
  DV_TRY_ASSIGN(c.binding, reader::string(*m[2]));
  // The dossier is taken as it is, without checking that it is an object; `validate` checks that
  // later.
  c.set_dossier(*m[3]);
  if (const Json* i = m.some(4)) c.set_interruption(*i);
  DV_TRY_ASSIGN(c.continuation_turn, optional_string(m[5]));
  // A missing `touched_ms` leaves 0.
  if (const Json* t = m[6]) {
    DV_TRY_ASSIGN(c.touched_ms, reader::u64(*t));
  }
  DV_TRY_ASSIGN(c.session, optional_string(m[7]));
  return c;
}

bool operator==(const Context& a, const Context& b) {
  // The cheap string members are compared first. The blobs come last, and a shared pointer means
  // equal without reading the text.
  if (a.agent != b.agent || a.conversation != b.conversation || a.binding != b.binding ||
      a.continuation_turn != b.continuation_turn || a.touched_ms != b.touched_ms || a.session != b.session)
    return false;
  // Equal compact texts are equal values, and comparing them is a memcmp.
  if (a.dossier_ != b.dossier_ && a.dossier_->text != b.dossier_->text) return false;
  // Both are null, or both are the same blob.
  if (a.interruption_ == b.interruption_) return true;
  // Exactly one side holds an interruption.
  if (!a.interruption_ || !b.interruption_) return false;
  return a.interruption_->text == b.interruption_->text;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // For SHA-256 `len` comes back as 32, so the result is 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xF]);
  }
  return out;
}

std::string session_binding(const Context& c) {
  // A frozen `session` wins, so later dossier edits no longer change the binding. Otherwise, for
  // binding B and dossier {"id":"x"} the digest is over ["B","x"], and a dossier without "id"
  // gives ["B",null].
  if (c.session) return *c.session;
  Json pair = Json::array();
  pair.push_back(c.binding);
  const Json& d = c.dossier();
  auto it = d.is_object() ? d.find("id") : d.end();
  pair.push_back(d.is_object() && it != d.end() ? *it : Json(nullptr));
  return sha256_hex(json::compact(pair));
}

std::optional<std::size_t> find(const Contexts& list, std::string_view agent, std::string_view conversation) {
  // `validate` rejects duplicate pairs, so in a valid list at most one context matches.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->agent == agent && list[i]->conversation == conversation) return i;
  return std::nullopt;
}

std::optional<std::string> binding(const Contexts& list, std::string_view agent, std::string_view conversation) {
  auto at = find(list, agent, conversation);
  if (!at) return std::nullopt;
  return session_binding(*list[*at]);
}

bool validate(const Contexts& list) {
  if (list.size() > kMaxContexts) return false;
  // The set holds views into `list`, which must not change while the loop runs. A pair seen twice
  // fails at `emplace`.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& cow : list) {
    const Context& c = *cow;
    if (!within(c.agent, 1, 256) || !within(c.conversation, 1, 256)) return false;
    if (!is_hex(c.binding, 64)) return false;
    if (c.session && !is_hex(*c.session, 64)) return false;
    // The size limits are measured on the compact text, not on the input.
    if (!c.dossier().is_object() || c.dossier_bytes() > kMaxDossierBytes) return false;
    if (c.interruption() != nullptr &&
        (!c.interruption()->is_object() || c.interruption_bytes() > kMaxInterruptionBytes))
      return false;
    if (!seen.emplace(c.agent, c.conversation).second) return false;
  }
  return true;
}

bool valid_parent(const Json& v) {
  // Exactly four members, so any extra member fails even when the four required ones are valid.
  if (!v.is_object() || v.size() != 4) return false;
  auto turn = v.find("turn_id");
  auto result = v.find("result_id");
  auto generation = v.find("generation");
  auto bind = v.find("binding");
  if (turn == v.end() || result == v.end() || generation == v.end() || bind == v.end()) return false;
  if (!turn->is_string() || !within(turn->get_ref<const std::string&>(), 1, 256)) return false;
  if (!result->is_string() || !is_hex(result->get_ref<const std::string&>(), 32)) return false;
  // Only an integer counts: 1.0 fails. A negative or zero value fails whichever signed or unsigned
  // form the JSON number is stored in.
  if (!generation->is_number_integer()) return false;
  if (generation->is_number_unsigned() ? generation->get<std::uint64_t>() < 1 : generation->get<std::int64_t>() < 1)
    return false;
  return bind->is_string() && is_hex(bind->get_ref<const std::string&>(), 64);
}

bool interrupted(const Json* terminal) {
  if (terminal == nullptr || !terminal->is_object()) return false;
  auto it = terminal->find("error_reason");
  if (it == terminal->end() || !it->is_string()) return false;
  std::string_view reason = it->get_ref<const std::string&>();
  // Only these two prefixes count. Any other error_reason, or a stop_reason, is an ordinary
  // ending.
  return reason.starts_with("acp_turn_uncertain:") || reason.starts_with("acp_turn_interrupted:");
}

Status claim_continuation(Contexts& list, const Admission& request) {
  // A malformed parent is refused before the context is looked up.
  if (request.parent != nullptr && !valid_parent(*request.parent))
    return fail("acp_continuation_invalid: expected a bounded parent identity");
  // With no context, only a fresh turn (no parent) is admitted, and it has nothing to claim.
  auto at = find(list, request.agent, request.conversation);
  if (!at) {
    if (request.parent == nullptr) return {};
    return fail("acp_session_context_lost: continuation has no retained session");
  }
  const Context& c = *list[*at];
  const Json* interruption = c.interruption();
  // A context without an interruption admits only fresh turns. A parent here names a result that
  // was already settled.
  if (interruption == nullptr) {
    if (request.parent == nullptr) return {};
    return fail("acp_continuation_stale: interrupted result is no longer current");
  }
  // Once an interruption is held, a turn without a parent is refused until a continuation settles
  // it.
  if (request.parent == nullptr)
    return fail(
        "acp_resume_required: this conversation was interrupted; use Resume to continue from its retained context");
  const Json& parent = *request.parent;
  // `valid_parent` above ensured that these members exist with the expected types, which the const
  // lookups and `get_ref` depend on. The binding must equal the context's current session binding.
  bool matches = parent["binding"].get_ref<const std::string&>() == session_binding(c);
  for (const char* key : {"result_id", "turn_id", "generation"}) {
    auto it = interruption->is_object() ? interruption->find(key) : interruption->end();
    // All of result_id, turn_id and generation must be present in the interruption and match the
    // parent by `reader::identical`.
    matches = matches && it != interruption->end() && reader::identical(parent[key], *it);
  }
  if (!matches) return fail("acp_continuation_mismatch: continuation does not name this interrupted session");
  // Only one turn may own an interruption. The same turn admitted again passes.
  if (c.continuation_turn && *c.continuation_turn != request.turn)
    return fail("acp_continuation_in_progress: a continuation already owns this interruption");
  // The context is edited only when the claim changes, so a repeated admission of the owning turn
  // does not clone the context or clear its cached text.
  if (c.continuation_turn != request.turn) list[*at].edit().continuation_turn = std::string(request.turn);
  return {};
}

Result<tools::Checkpoint> inherited_tools(const Contexts& list, const Admission& request) {
  // A turn without a parent starts from `Checkpoint::started()`.
  if (request.parent == nullptr) return tools::Checkpoint::started();
  auto at = find(list, request.agent, request.conversation);
  const Json* interruption = at ? list[*at]->interruption() : nullptr;
  // A parent needs a held interruption with a "tool_checkpoint" member. Its absence and a parse
  // failure give two different messages.
  if (interruption == nullptr || !interruption->is_object() || !interruption->contains("tool_checkpoint"))
    return fail("acp_continuation_invalid: missing tool checkpoint");
  auto checkpoint = tools::Checkpoint::from_json(interruption->at("tool_checkpoint"));
  if (!checkpoint.ok()) return fail("acp_continuation_invalid: malformed tool checkpoint");
  return std::move(checkpoint).value();
}

void retain_interruption(State& state, std::string_view result_id) {
  auto ei = entry_of(state.entries, result_id);
  if (!ei) return;
  const Entry& e = *state.entries[*ei];
  // Only a turn whose terminal counts as interrupted is retained.
  if (!interrupted(e.terminal.get())) return;
  auto ci = find(state.contexts, e.agent, e.conversation);

  Json original = nullptr;
  // A first turn keeps its own prompt as the original. A continuation copies "original_prompt"
  // from the interruption it continued, so a chain of interruptions keeps the prompt of its first
  // turn.
  if (!e.continued_from) {
    if (e.prompt) original = *e.prompt;
  } else if (ci) {
    const Json* held = state.contexts[*ci]->interruption();
    if (held != nullptr && held->is_object()) {
      auto it = held->find("original_prompt");
      if (it != held->end()) original = *it;
    }
  }
  if (!ci) return;
  const Context& c = *state.contexts[*ci];
  // The entry must carry a session binding equal to the context's current one; otherwise nothing
  // is retained.
  if (!e.session_binding || *e.session_binding != session_binding(c)) return;
  // An entry whose `started` is not set may replace an interruption only when none is held or when
  // it owns the claim.
  if (!(e.started || c.interruption() == nullptr || c.continuation_turn == e.turn)) return;

  Json record = Json::object();
  record["original_prompt"] = std::move(original);
  record["turn_id"] = e.turn;
  record["result_id"] = e.result_id;
  record["generation"] = e.generation;
  // The same checkpoint that `inherited_tools` later reads back for the next continuation.
  record["tool_checkpoint"] = e.tools->to_json();
  Context& edited = state.contexts[*ci].edit();
  edited.set_interruption(std::move(record));
  // The claim is dropped so that the new interruption can be claimed by a later continuation.
  edited.continuation_turn.reset();
}

void finish_continuation(State& state, std::string_view result_id) {
  auto ei = entry_of(state.entries, result_id);
  if (!ei) return;
  const Entry& e = *state.entries[*ei];
  // An interrupted ending defers wholly to `retain_interruption`.
  if (interrupted(e.terminal.get())) {
    retain_interruption(state, result_id);
    return;
  }
  std::optional<std::size_t> ci;
  // The search stops at the first context whose claim names this turn; a turn that claimed nothing
  // finds none.
  for (std::size_t i = 0; i < state.contexts.size() && !ci; ++i) {
    const Context& c = *state.contexts[i];
    if (c.agent == e.agent && c.conversation == e.conversation && c.continuation_turn == e.turn) ci = i;
  }
  if (!ci) return;
  bool end_turn = false;
  if (e.terminal && e.terminal->is_object()) {
    auto it = e.terminal->find("stop_reason");
    end_turn = it != e.terminal->end() && it->is_string() && it->get_ref<const std::string&>() == "end_turn";
  }
  Context& c = state.contexts[*ci].edit();
  // Any other ending only releases the claim and leaves the interruption for another continuation.
  if (end_turn && c.interruption() != nullptr) c.set_interruption(std::nullopt);
  c.continuation_turn.reset();
}

}  // namespace reda_vovu_zira::acp::record::context
