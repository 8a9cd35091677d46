/*
 * Reads and writes the stored state of the conversation record. Entry and State are parsed through
 * reader::Members field tables and written back as compact JSON built by hand. Each Entry keeps
 * its own encoded text. State::encode links those texts with fixed head, middle and closing pieces
 * as string_views instead of copying them, so text() needs only one final append pass. Equality
 * covers every member, including the memory-only ones, and compares shared pointers by identity
 * before content.
 */
#include "acp/record/state.hpp"

#include <array>

#include "acp/record/reader.hpp"
#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

// The position of each field is the index Entry::from_json reads through m[i], so reordering,
// adding or removing a field means changing both. The fields marked false are the ones from_json
// reads after a null-pointer check.
constexpr std::array<reader::Field, 19> kEntryFields{{
    {"agent"},
    {"conversation"},
    {"turn"},
    {"result_id"},
    {"generation"},
    {"last_sequence", false},
    {"payload_hash"},
    {"prompt", false},
    {"issued_at_ms", false},
    {"created"},
    {"started", false},
    {"ended", false},
    {"terminal", false},
    {"session", false},
    {"tools", false},
    {"continued_from", false},
    {"session_binding", false},
    {"released", false},
    {"conversation_claimed", true, "legacy_claimed"},
}};

// Indices match State::from_json. "contexts" is the only member read after a null check, so a
// state without it loads with an empty context list.
constexpr std::array<reader::Field, 4> kStateFields{{
    {"version"},
    {"entries"},
    {"admission_floor_ms"},
    {"contexts", false},
}};

// An absent member (null pointer) and a JSON null both give an empty optional. Any other kind must
// be a string, or the reader's error is returned.
Result<std::optional<std::string>> optional_string(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  DV_TRY_ASSIGN(auto s, reader::string(*v));
  return std::optional<std::string>(std::move(s));
}

// The same rule as optional_string for unsigned numbers: absent or null gives none, and a
// non-number is an error.
Result<std::optional<std::uint64_t>> optional_u64(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  DV_TRY_ASSIGN(auto n, reader::u64(*v));
  return std::optional<std::uint64_t>(n);
}

void put_string(std::string& out, std::string_view s) { writer::string(out, s); }

// An empty optional writes null. A string goes through the JSON string writer with quotes and
// escapes. A number is written in decimal, so an optional holding 42 writes 42.
template <typename T>
void put_optional(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    put_string(out, *v);
  } else {
    out += std::to_string(*v);
  }
}

// Identical pointers, including two nulls, are equal without a deep look. Exactly one null is
// unequal. Otherwise the JSON values are compared with reader::identical.
bool same_json(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return reader::identical(*a, *b);
}

// Two empty optionals are equal and one empty is unequal; only when both hold a value are the
// values compared.
bool same_optional_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || reader::identical(*a, *b);
}

}  // namespace

// The text comes from encoded_, which is filled by encode() and cleared by stored_changed(). Code
// that edits a stored member without calling stored_changed would leave the old text in the state
// file.
const std::string& Entry::encoded() const {
  return encoded_.get([this] { return encode(); });
}

std::string Entry::encode() const {
  std::string out;
  // This is only a capacity hint: the prompt length plus 16 bytes for quotes and escapes, plus
  // 1024 for the other members. A 500-byte prompt reserves 1540 bytes, and a larger result just
  // reallocates.
  out.reserve((prompt ? prompt->size() + 16 : 0) + 1024);
  out += "{\"agent\":";
  put_string(out, agent);
  out += ",\"conversation\":";
  put_string(out, conversation);
  out += ",\"turn\":";
  put_string(out, turn);
  out += ",\"result_id\":";
  put_string(out, result_id);
  out += ",\"generation\":";
  out += std::to_string(generation);
  out += ",\"last_sequence\":";
  out += std::to_string(last_sequence);
  out += ",\"payload_hash\":";
  put_string(out, payload_hash);
  out += ",\"prompt\":";
  // A missing prompt is written as null, so the key is always present in the text.
  if (prompt) put_string(out, *prompt);
  else out += "null";
  out += ",\"issued_at_ms\":";
  put_optional(out, issued_at_ms);
  out += ",\"created\":";
  out += std::to_string(created);
  out += ",\"started\":";
  put_optional(out, started);
  out += ",\"ended\":";
  put_optional(out, ended);
  out += ",\"terminal\":";
  if (terminal) writer::value(out, *terminal);
  else out += "null";
  // Unlike the other members, an absent session leaves its key out entirely instead of writing
  // null. from_json accepts both forms because index 13 is read through m.some.
  if (session) {
    out += ",\"session\":";
    writer::value(out, session->to_json());
  }
  out += ",\"tools\":";
  writer::value(out, tools->to_json());
  out += ",\"continued_from\":";
  if (continued_from) writer::value(out, *continued_from);
  else out += "null";
  out += ",\"session_binding\":";
  put_optional(out, session_binding);
  out += ",\"released\":";
  put_optional(out, released);
  out += ",\"conversation_claimed\":";
  out += conversation_claimed ? "true" : "false";
  out += '}';
  return out;
}

// m[i] is kEntryFields[i]. Required members are dereferenced directly and optional ones are tested
// first. The first failing member returns its error, and only kinds are checked here.
Result<Entry> Entry::from_json(const Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kEntryFields, "struct Entry"));
  Entry e;
  DV_TRY_ASSIGN(e.agent, reader::string(*m[0]));
  DV_TRY_ASSIGN(e.conversation, reader::string(*m[1]));
  DV_TRY_ASSIGN(e.turn, reader::string(*m[2]));
  DV_TRY_ASSIGN(e.result_id, reader::string(*m[3]));
  DV_TRY_ASSIGN(e.generation, reader::u64(*m[4]));
  // When last_sequence is missing, the default 0 stays.
  if (const Json* s = m[5]) {
    DV_TRY_ASSIGN(e.last_sequence, reader::u64(*s));
  }
  DV_TRY_ASSIGN(e.payload_hash, reader::string(*m[6]));
  if (const Json* p = m.some(7)) {
    DV_TRY_ASSIGN(auto prompt, reader::string(*p));
    e.prompt = std::make_shared<const std::string>(std::move(prompt));
  }
  DV_TRY_ASSIGN(e.issued_at_ms, optional_u64(m[8]));
  DV_TRY_ASSIGN(e.created, reader::u64(*m[9]));
  DV_TRY_ASSIGN(e.started, optional_u64(m[10]));
  DV_TRY_ASSIGN(e.ended, optional_u64(m[11]));
  if (const Json* t = m.some(12)) e.terminal = std::make_shared<const Json>(*t);
  if (const Json* s = m.some(13)) {
    DV_TRY_ASSIGN(auto session, usage::SessionUsage::from_json(*s));
    e.session = std::make_shared<const usage::SessionUsage>(std::move(session));
  }
  // When tools is missing, the entry keeps its default-constructed checkpoint.
  if (const Json* t = m[14]) {
    DV_TRY_ASSIGN(auto checkpoint, tools::Checkpoint::from_json(*t));
    e.tools = Cow<tools::Checkpoint>(std::move(checkpoint));
  }
  if (const Json* c = m.some(15)) e.continued_from = *c;
  DV_TRY_ASSIGN(e.session_binding, optional_string(m[16]));
  DV_TRY_ASSIGN(e.released, optional_string(m[17]));
  DV_TRY_ASSIGN(e.conversation_claimed, reader::boolean(*m[18]));
  // The replay window is never stored, so every loaded entry starts with an unavailable window and
  // a default tail. Records::replay then skips its cursor-range check for that entry.
  e.window = Cow<replay::Window>(replay::Window::unavailable());
  return e;
}

// Memory-only tail and window are compared as well, so two entries with the same stored text can
// still be unequal. The cached text encoded_ takes no part in the comparison.
bool operator==(const Entry& a, const Entry& b) {
  return a.agent == b.agent && a.conversation == b.conversation && a.turn == b.turn && a.result_id == b.result_id &&
         a.generation == b.generation && a.last_sequence == b.last_sequence && a.payload_hash == b.payload_hash &&
         (a.prompt == b.prompt || (a.prompt && b.prompt && *a.prompt == *b.prompt)) &&
         a.issued_at_ms == b.issued_at_ms && a.created == b.created && a.started == b.started &&
         a.ended == b.ended && same_json(a.terminal, b.terminal) &&
         (a.session == b.session || (a.session && b.session && *a.session == *b.session)) &&
         same_value(a.tools, b.tools) && same_optional_json(a.continued_from, b.continued_from) &&
         a.session_binding == b.session_binding && a.released == b.released &&
         a.conversation_claimed == b.conversation_claimed && same_value(a.tail, b.tail) &&
         same_value(a.window, b.window);
}

// Parsing stops at the first entry or context that fails and returns that error. The memory-only
// failure member is never read and stays empty.
Result<State> State::from_json(const Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kStateFields, "struct State"));
  State s;
  DV_TRY_ASSIGN(s.version, reader::u32(*m[0]));
  const Json& entries = *m[1];
  // entries is required and must be an array. Any other kind is rejected with "a sequence".
  if (!entries.is_array()) return reader::invalid_type(entries, "a sequence");
  s.entries.reserve(entries.size());
  for (const Json& e : entries) {
    DV_TRY_ASSIGN(auto entry, Entry::from_json(e));
    s.entries.emplace_back(std::move(entry));
  }
  DV_TRY_ASSIGN(s.admission_floor_ms, reader::u64(*m[2]));
  if (const Json* contexts = m[3]) {
    if (!contexts->is_array()) return reader::invalid_type(*contexts, "a sequence");
    s.contexts.reserve(contexts->size());
    for (const Json& c : *contexts) {
      DV_TRY_ASSIGN(auto context, context::Context::from_json(c));
      s.contexts.emplace_back(std::move(context));
    }
  }
  return s;
}

// The pieces are views into out.head, out.middle, static constants and each entry's cached text.
// They stay valid only while this state and out live unmoved and no entry's cache is reset. For
// two entries and no contexts the pieces are head, e0, ",", e1, middle and "]}".
void State::encode(Encoded& out) const {
  static constexpr std::string_view comma = ",";
  static constexpr std::string_view close = "]}";
  out.head = "{\"version\":" + std::to_string(version) + ",\"entries\":[";
  out.middle = "],\"admission_floor_ms\":" + std::to_string(admission_floor_ms) + ",\"contexts\":[";
  out.pieces.clear();
  // This is a capacity hint only; Context::encode appends its own pieces and the vector grows if
  // needed.
  out.pieces.reserve(2 * entries.size() + 6 * contexts.size() + 3);
  // head is assigned before it is viewed. Calling encode again rebuilds head and middle, so views
  // kept from an earlier call are no longer valid.
  out.pieces.emplace_back(out.head);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.pieces.push_back(comma);
    out.pieces.emplace_back(entries[i]->encoded());
  }
  out.pieces.emplace_back(out.middle);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) out.pieces.push_back(comma);
    contexts[i]->encode(out.pieces);
  }
  out.pieces.push_back(close);
  // The summed byte length lets text() reserve exactly once.
  out.size = 0;
  for (auto p : out.pieces) out.size += p.size();
}

std::string State::text() const {
  Encoded enc;
  encode(enc);
  std::string out;
  out.reserve(enc.size);
  // The pieces in order are the whole file text, so no separators are added here.
  for (auto p : enc.pieces) out.append(p);
  return out;
}

// Only version 1 is raised; versions 2 and 3 are left as they are. One entry with a session, or
// with an object terminal holding "session_id", raises version 1 straight to kCurrentVersion. The
// scan stops at the first such entry.
void State::raise_version_for_members() {
  if (version != 1) return;
  for (const auto& e : entries) {
    if (e->session || (e->terminal && e->terminal->is_object() && e->terminal->contains("session_id"))) {
      version = kCurrentVersion;
      return;
    }
  }
}

// Sizes are compared first so the index loops cannot run past either vector. The memory-only
// failure also counts.
bool operator==(const State& a, const State& b) {
  if (a.version != b.version || a.admission_floor_ms != b.admission_floor_ms || a.failure != b.failure ||
      a.entries.size() != b.entries.size() || a.contexts.size() != b.contexts.size())
    return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (!same_value(a.entries[i], b.entries[i])) return false;
  for (std::size_t i = 0; i < a.contexts.size(); ++i)
    if (!same_value(a.contexts[i], b.contexts[i])) return false;
  return true;
}

// Returns the index of the first entry in vector order that has no ended time and the given result
// id, or none when no entry matches.
std::optional<std::size_t> running(const Entries& entries, std::string_view result_id) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]->ended && entries[i]->result_id == result_id) return i;
  return std::nullopt;
}

}  // namespace reda_vovu_zira::acp::record
