// Conversation contexts: what the record keeps about one conversation of one
// agent so that it can be carried on after its agent session is gone (the
// session layer's dossier, the identity binding that wrote it, the last
// activity and the state of an interrupted turn), and the functions over the
// context list that admission, recording and the journal's opening use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/record/cached_text.hpp"
#include "acp/record/cow.hpp"
#include "acp/record/tools.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record {
struct State;
}

namespace reda_vovu_zira::acp::record::context {

using json::Json;

inline constexpr std::size_t kMaxDossierBytes = 131072;
// A dossier sits three levels down in the state file (state, contexts, its
// context), which as a whole may nest json::kMaxDepth levels.
inline constexpr std::size_t kMaxDossierDepth = json::kMaxDepth - 3;
inline constexpr std::size_t kMaxInterruptionBytes = 196608;

class Context {
 public:
  Context() = default;
  Context(std::string agent, std::string conversation, std::string binding, Json dossier, std::uint64_t touched_ms);

  std::string agent;
  std::string conversation;
  std::string binding;  // 64 hexadecimal digits
  std::optional<std::string> continuation_turn;
  std::uint64_t touched_ms = 0;
  std::optional<std::string> session;  // frozen session binding, 64 hexadecimal digits

  const Json& dossier() const { return dossier_->value; }
  // Length of the dossier's compact text.
  std::size_t dossier_bytes() const { return dossier_->text.size(); }
  void set_dossier(Json dossier);
  // Replaces one member of the dossier (an object) in place.
  void set_dossier_member(std::string_view key, Json value);
  // Takes the other context's dossier (shared, not copied).
  void share_dossier(const Context& other) { dossier_ = other.dossier_; }

  // The retained interrupted turn, or null.
  const Json* interruption() const { return interruption_ ? &interruption_->value : nullptr; }
  std::size_t interruption_bytes() const { return interruption_ ? interruption_->text.size() : 0; }
  void set_interruption(std::optional<Json> interruption);

  // Appends the compact text written to the state file as pieces: texts kept
  // until the context changes, and the dossier's and interruption's own texts.
  void encode(std::vector<std::string_view>& pieces) const;
  void stored_changed() {
    head_.reset();
    tail_.reset();
  }

  // Reads the object or positional form.
  static Result<Context> from_json(const Json& v);

  friend bool operator==(const Context& a, const Context& b);

 private:
  // A JSON value with its compact text, shared between copies of the context.
  struct Blob {
    Json value;
    std::string text;
  };
  static std::shared_ptr<const Blob> blob(Json value);

  std::shared_ptr<const Blob> dossier_ = blob(Json::object());
  std::shared_ptr<const Blob> interruption_;
  // {"agent":..,"conversation":..,"binding":..,"dossier":  and  ,"continuation_turn":..}
  CachedText head_;
  CachedText tail_;
};

using Contexts = std::vector<Cow<Context>>;

// The session binding of a context: its frozen `session`, else the SHA-256 (64
// lower-case hexadecimal digits) of the compact text of [binding, dossier "id"].
std::string session_binding(const Context& c);

// Position of the first context with this agent and conversation.
std::optional<std::size_t> find(const Contexts& list, std::string_view agent, std::string_view conversation);

// The session binding of the conversation's context; none without one.
std::optional<std::string> binding(const Contexts& list, std::string_view agent, std::string_view conversation);

// At most 1024 contexts, every member within its bounds, dossiers objects,
// interruptions objects, no agent and conversation twice.
bool validate(const Contexts& list);

// A parent identity: exactly "turn_id" (1..256 bytes), "result_id" (32 hex),
// "generation" (integer >= 1) and "binding" (64 hex).
bool valid_parent(const Json& v);

// Whether a terminal result is an interruption: its "error_reason" begins with
// "acp_turn_uncertain:" or "acp_turn_interrupted:".
bool interrupted(const Json* terminal);

// The turn being admitted, as the continuation rules see it.
struct Admission {
  std::string_view agent;
  std::string_view conversation;
  std::string_view turn;
  const Json* parent = nullptr;  // the request's continuation, when given
};

// Claims the conversation's retained interruption for the admitted turn, or
// refuses the turn. May set the context's `continuation_turn`.
Status claim_continuation(Contexts& list, const Admission& request);

// The tool checkpoint a new turn starts with: empty (observed) without a
// parent, else the interrupted turn's.
Result<tools::Checkpoint> inherited_tools(const Contexts& list, const Admission& request);

// Settles the continuation or interruption bookkeeping once the turn with this
// result id has its terminal result.
void finish_continuation(State& state, std::string_view result_id);

// Keeps the interruption of the turn with this result id on its conversation's
// context, when the turn was interrupted and the context's session matches.
void retain_interruption(State& state, std::string_view result_id);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace reda_vovu_zira::acp::record::context
