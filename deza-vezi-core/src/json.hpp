// JSON conventions of the node: ordered keys wherever order is visible,
// compact text for frames and logs, two-space pretty text for people,
// lossy replacement of invalid UTF-8 (never a throw), and a strict reader
// that can refuse duplicate keys. Every reader here refuses a value nested
// deeper than kMaxDepth: copying, writing and comparing values recurse, so a
// deep value from outside would otherwise overflow the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::json {

using Json = nlohmann::ordered_json;

// Compact text, no blanks between tokens; invalid UTF-8 becomes U+FFFD.
std::string compact(const Json& v);
// Two-space indentation, no trailing newline; invalid UTF-8 becomes U+FFFD.
std::string pretty(const Json& v);

struct ParseOptions {
  bool refuse_duplicate_keys = false;
};

// The deepest nesting of arrays and objects read from outside: 128 levels
// ([[1]] has two). A deeper text is refused like one that does not parse.
inline constexpr std::size_t kMaxDepth = 128;

// The byte offset of the first "[" or "{" that opens a level deeper than
// `limit`, or none. Strings are skipped; on text that is not JSON the answer
// only has to be right where the text would parse.
std::optional<std::size_t> deeper_than(std::string_view text, std::size_t limit = kMaxDepth);

// "nesting deeper than 128 levels at line L, column C" for that offset.
std::string too_deep_message(std::string_view text, std::size_t offset);

// Parses one JSON text. The error is a sentence naming the position; a value
// nested deeper than kMaxDepth is an error too.
Result<Json> parse(std::string_view text, ParseOptions opts = {});

// Whether `v` nests at most `limit` levels of arrays and objects (a scalar has
// none, [] one). Walks without recursion, so any value can be checked.
bool within_depth(const Json& v, std::size_t limit = kMaxDepth);

// One JSON value, or none when the text is not one, or nests deeper than
// kMaxDepth. For frames and lines whose refusal needs no reason.
std::optional<Json> read(std::string_view text);

// Typed reads that keep integers apart from floats: 5.0 is not an integer.
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::string_view> as_str(const Json& v);
std::optional<bool> as_bool(const Json& v);

// The first key of an object that is not in `allowed`, if any.
std::optional<std::string> first_unknown_key(const Json& obj, std::initializer_list<std::string_view> allowed);

// Milliseconds since the Unix epoch from the wall clock, 0 before the epoch.
std::uint64_t now_ms();

// Builds a new object member by member, in the order added, without looking
// for a key already there (Json's operator[] searches, and grows the object
// one member at a time): for the node's own messages and records, whose keys
// differ. `ObjectOf(3).add("jsonrpc", "2.0").add("id", id).add("result", r).take()`.
class ObjectOf {
 public:
  explicit ObjectOf(std::size_t members);
  ObjectOf& add(std::string_view key, Json value) &;
  ObjectOf&& add(std::string_view key, Json value) &&;
  Json take() { return std::move(value_); }

 private:
  Json value_;
};

}  // namespace reda_vovu_zira::json
