// The conversation record's state: the retained turns (Entry) and the
// conversation contexts, exactly what `state.json` holds, plus the in-memory
// members (reply tails, replay windows, the stored failure) that it does not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/limits.hpp"
#include "acp/record/cached_text.hpp"
#include "acp/record/context.hpp"
#include "acp/record/cow.hpp"
#include "acp/record/replay.hpp"
#include "acp/record/tools.hpp"
#include "acp/usage/session_usage.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record {

using json::Json;

// Bounds of the state file.
inline constexpr std::size_t kMaxEntries = 1024;
inline constexpr std::size_t kMaxUnreleased = 256;
inline constexpr std::size_t kMaxContexts = 1024;
inline constexpr std::size_t kMaxIdentifierBytes = 256;
inline constexpr std::size_t kMaxPromptJsonBytes = 131072;
inline constexpr std::size_t kMaxTerminalBytes = 131072;
inline constexpr std::uint32_t kCurrentVersion = 3;

// How a turn ended, as handed to `Entry::finish`.
struct Failed {
  std::string reason;  // the error text
};
struct Completed {
  std::string session_id;
  std::string stop_reason;
  std::optional<Json> usage;  // the turn's token usage
};
using Outcome = std::variant<Failed, Completed>;

// One retained turn.
struct Entry {
  std::string agent;
  std::string conversation;
  std::string turn;
  std::string result_id;
  std::uint64_t generation = 1;
  std::uint64_t last_sequence = 0;
  std::string payload_hash;
  std::shared_ptr<const std::string> prompt;  // null when absent
  std::optional<std::uint64_t> issued_at_ms;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> started;
  std::optional<std::uint64_t> ended;
  std::shared_ptr<const Json> terminal;  // null when absent
  std::shared_ptr<const usage::SessionUsage> session;  // null when absent
  Cow<tools::Checkpoint> tools;
  std::optional<Json> continued_from;
  std::optional<std::string> session_binding;
  std::optional<std::string> released;
  bool conversation_claimed = false;

  // Memory only: never written, empty after loading.
  Cow<limits::ReplyTail> tail;
  Cow<replay::Window> window;

  // The compact text written to the state file, kept until a stored member changes.
  const std::string& encoded() const;
  void stored_changed() { encoded_.reset(); }

  // Reads the object or positional form (kinds only; the journal checks bounds).
  static Result<Entry> from_json(const Json& v);

  // The status object of the turn, with the record time `now`.
  Json snapshot(std::uint64_t now) const;
  // Ends the turn with its outcome: the terminal metadata from the reply tail
  // and the outcome, `ended` now, the tail emptied. Returns the snapshot.
  Json finish(const Outcome& outcome);
  // Drops the result ("acknowledged" or "expired"), keeping the identity.
  void release(std::string reason);

  friend bool operator==(const Entry& a, const Entry& b);

 private:
  std::string encode() const;
  CachedText encoded_;
};

using Entries = std::vector<Cow<Entry>>;

struct State {
  std::uint32_t version = kCurrentVersion;
  Entries entries;
  std::uint64_t admission_floor_ms = 0;
  context::Contexts contexts;
  // The record's stored failure: set by a failed write, never written.
  std::optional<std::string> failure;

  // Reads a parsed `state.json` (kinds only; the journal checks bounds).
  static Result<State> from_json(const Json& v);
  // The compact text of the whole state, as pieces that share the cached texts
  // of the records; written out in order, they are the file.
  struct Encoded {
    std::string head;    // {"version":N,"entries":[
    std::string middle;  // ],"admission_floor_ms":N,"contexts":[
    std::vector<std::string_view> pieces;  // valid while the state and this object live unmoved
    std::size_t size = 0;
  };
  void encode(Encoded& out) const;
  // The same text in one string.
  std::string text() const;
  // Version 1 cannot hold an entry's `session` or a terminal "session_id";
  // a version-1 state that gained one is raised to version 3.
  void raise_version_for_members();

  friend bool operator==(const State& a, const State& b);
};

// The running entry of a result id: no `ended`, same `result_id`.
std::optional<std::size_t> running(const Entries& entries, std::string_view result_id);

}  // namespace reda_vovu_zira::acp::record
