// The tool-call checkpoint of a turn: the latest state of every tool call the
// agent made, kept in the state file so an interrupted turn's continuation
// knows what was already done.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record::tools {

inline constexpr std::size_t kMaxCalls = 32;
inline constexpr std::size_t kMaxCheckpointBytes = 32768;
inline constexpr std::size_t kMaxCallKeyBytes = 289;
inline constexpr std::size_t kMaxToolCallIdBytes = 256;
// A call object sits five levels down in the state file (state, entries, the
// entry, tools, calls), which as a whole must read back within json::kMaxDepth.
inline constexpr std::size_t kMaxCallDepth = json::kMaxDepth - 5;

struct Checkpoint {
  bool observed = false;
  bool truncated = false;
  // "{result id}/{tool call id}" -> call object; std::map keeps ascending byte order.
  std::map<std::string, json::Json> calls;

  // The checkpoint a new turn starts with: observed, nothing truncated, no calls.
  static Checkpoint started() { return Checkpoint{true, false, {}}; }

  // At most 32 calls, keys of 1 to 289 bytes, every call an object shallow
  // enough to read back, the whole compact text within 32768 bytes.
  bool valid() const;

  // Keeps a tool-call update under "{result id}/{toolCallId}": the call's
  // "kind", "title", "status", "content", "rawInput" and "rawOutput" in the
  // order first seen, each from its latest update. An update without a
  // usable id, or one that would break the bounds, only sets `truncated`.
  void observe(std::string_view result_id, const json::Json& update);

  // {"observed","truncated","calls"}
  json::Json to_json() const;
  // Reads the object or positional form.
  static Result<Checkpoint> from_json(const json::Json& v);

  friend bool operator==(const Checkpoint& a, const Checkpoint& b);
};

}  // namespace reda_vovu_zira::acp::record::tools
