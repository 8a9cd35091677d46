/*
 * Readers try fast::read first and fall back to the library only when it gives up. Before the
 * library builds anything, a cheap scan refuses over-deep text and NUL bytes. Compact text goes
 * through fast::append, and pretty text through the library's dump. Alongside these are typed
 * accessors that keep integers and floats apart, a non-recursive depth check for built values, and
 * ObjectOf, which appends members without searching for existing keys.
 */
#include "json.hpp"
#include "json_fast.hpp"
#include "json_nul.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace reda_vovu_zira::json {

namespace {

// kOnes repeats one byte across the word, so kOnes * b puts b in all eight bytes; kHighs keeps
// each byte's top bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the eight at `p` is '"' or '\\' (exact for the word).
bool quote_or_backslash(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // XOR turns every byte equal to the quote into zero; (x - kOnes) & ~x & kHighs is nonzero
  // exactly when some byte of x is zero.
  const std::uint64_t quote = w ^ (kOnes * 0x22);
  const std::uint64_t slash = w ^ (kOnes * 0x5C);
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
}

}  // namespace

// For example, "[[1]]" with limit 1 reaches depth 1 at offset 0 and depth 2 at offset 1, so the
// answer is 1.
std::optional<std::size_t> deeper_than(std::string_view text, std::size_t limit) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  std::size_t depth = 0;
  while (p != end) {
    const char c = *p;
    if (c == '"') {
      ++p;
      for (;;) {
        while (end - p >= 8 && !quote_or_backslash(p)) p += 8;
        while (p != end && *p != '"' && *p != '\\') ++p;
        if (p == end) return std::nullopt;  // an unterminated string does not parse
        if (*p == '"') break;
        if (end - p < 2) return std::nullopt;
        // Skipping two bytes at once keeps an escaped quote, as in \", from ending the string.
        p += 2;  // an escape: the next byte never ends the string
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return static_cast<std::size_t>(p - begin);
    } else if (c == ']' || c == '}') {
      // A stray closer never drives the count below zero.
      if (depth > 0) --depth;
    }
    ++p;
  }
  return std::nullopt;
}

namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
  Position at;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace

std::optional<std::size_t> nul_byte(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string too_deep_message(std::string_view text, std::size_t offset) {
  const Position at = position_of(text, offset);
  return fmt::format("nesting deeper than {} levels at line {}, column {}", kMaxDepth, at.line, at.column);
}

std::string nul_byte_message(std::string_view text, std::size_t offset) {
  const Position at = position_of(text, offset);
  return fmt::format("a NUL byte at line {}, column {}", at.line, at.column);
}

bool within_depth(const Json& v, std::size_t limit) {
  // Each entry pairs a value with the number of levels above it; a structured value opens level
  // above + 1. For [[1]] with limit 1, the inner array is at level 2, so the answer is false.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [j, above] = stack.back();
    stack.pop_back();
    if (!j->is_structured()) continue;
    if (above + 1 > limit) return false;
    for (const auto& item : *j) stack.emplace_back(&item, above + 1);
  }
  return true;
}

std::optional<Json> read(std::string_view text) {
  // The fast reader itself refuses nesting deeper than kMaxDepth, so its answer needs no scan.
  if (auto quick = fast::read(text)) return quick;
  if (deeper_than(text) || nul_byte(text)) return std::nullopt;
  // With no callback and exceptions off, a failure yields a discarded value instead of a throw.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

std::string compact(const Json& v) {
  std::string out;
  fast::append(out, v);
  return out;
}

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> parse(std::string_view text, ParseOptions opts) {
  // The fast reader keeps the last value of a repeated key without a word, so it serves only when
  // duplicates are allowed.
  if (!opts.refuse_duplicate_keys) {
    if (auto quick = fast::read(text)) return std::move(*quick);
  }
  if (auto at = deeper_than(text)) return fail("invalid JSON: {}", too_deep_message(text, *at));
  if (auto at = nul_byte(text)) return fail("invalid JSON: {}", nul_byte_message(text, *at));
  if (!opts.refuse_duplicate_keys) {
    Json out = Json::parse(text.begin(), text.end(), nullptr, false);
    if (out.is_discarded()) {
      // Parse again with exceptions only to obtain a precise message.
      try {
        auto again = Json::parse(text.begin(), text.end());
        (void)again;
      } catch (const Json::exception& e) {
        // Not only parse_error: a number too large for a double is out_of_range.
        return fail("invalid JSON: {}", e.what());
      }
      // Reached only if the second parse did not throw.
      return fail("invalid JSON");
    }
    return out;
  }
  // There is one key set per open object, stacked like the nesting, so the same key in a nested or
  // sibling object is no duplicate.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case Json::parse_event_t::key:
        // insert reports false for a key already in the set; only the first repeated key is kept
        // for the message.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, false);
  // A text that does not parse is parsed again without the key check, only to get the ordinary
  // error message.
  if (out.is_discarded()) return parse(text, {});
  if (duplicate) return fail("duplicate key '{}'", *duplicate);
  return out;
}

std::optional<std::int64_t> as_i64(const Json& v) {
  // The library counts unsigned values as integers too, so they are handled apart. For example,
  // 2^63 fits uint64 but not int64, so it gives none.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // -1 gives none; 5.0 never reaches here.
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> as_str(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  // The view points into `v`'s own string and lasts only while `v` is alive and unchanged.
  return std::string_view(v.get_ref<const std::string&>());
}

std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> first_unknown_key(const Json& obj, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    // Keys are checked in the object's stored order, so the answer is the earliest unknown key.
    for (auto a : allowed) known = known || a == it.key();
    if (!known) return it.key();
  }
  return std::nullopt;
}

ObjectOf::ObjectOf(std::size_t members) : value_(Json::value_t::object) {
  value_.get_ref<Json::object_t&>().reserve(members);
}

ObjectOf& ObjectOf::add(std::string_view key, Json value) & {
  // Appending without a lookup keeps both members when a key is repeated, so callers must give
  // distinct keys.
  value_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  return *this;
}

// This overload lets a chain started on a temporary keep moving the object instead of copying it.
ObjectOf&& ObjectOf::add(std::string_view key, Json value) && {
  value_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  return std::move(*this);
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch yields 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace reda_vovu_zira::json
