// An agent's time limits, in whole seconds: one write to its input, a running
// prompt's idle and hard limits, and the grace an agent has to answer a
// cancelled prompt. Read from the `timeouts` key of an `acp_agents` entry (a
// table, an inline table, or an array of up to four integers in field order).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::deadlines {

struct Timeouts {
  std::uint64_t write_timeout_secs = 30;
  std::uint64_t idle_timeout_secs = 900;
  std::uint64_t hard_timeout_secs = 14400;
  std::uint64_t cancel_grace_secs = 10;

  // The ranges: write 1..300, idle 1..86400, hard 1..86400, grace 1..300.
  // Error: "timeouts.{key} must be between 1 and {max}, got {value}" for the
  // first field out of range.
  [[nodiscard]] Status validate() const;

  // The limits as durations (a value too large for the clock saturates).
  [[nodiscard]] std::chrono::steady_clock::duration write_timeout() const;
  [[nodiscard]] std::chrono::steady_clock::duration idle_timeout() const;
  [[nodiscard]] std::chrono::steady_clock::duration hard_timeout() const;
  [[nodiscard]] std::chrono::steady_clock::duration cancel_grace() const;

  // Reads the configuration form from values the configuration reader has
  // already parsed, given as JSON: an object (the table; every key optional,
  // unknown keys refused), or an array of up to four integers in field order
  // (missing trailing ones keep their defaults). Values must be non-negative
  // integers. Checks types only; validate() checks the ranges.
  static Result<Timeouts> from_json(const json::Json& value);

  // The same from a table's members in written order (so a key given twice
  // is refused), or from an array's items. The configuration's TOML values
  // (toml::Value) are read with from_toml below.
  using Entry = std::pair<std::string, json::Json>;
  static Result<Timeouts> from_members(const std::vector<Entry>& members);
  static Result<Timeouts> from_items(const std::vector<json::Json>& items);

  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

// The four keys in field order.
inline constexpr std::string_view kTimeoutKeys[] = {"write_timeout_secs", "idle_timeout_secs", "hard_timeout_secs",
                                                    "cancel_grace_secs"};

// The minimal view of a TOML value that reading `timeouts` needs;
// toml::Value has this shape (kept as a concept so this module does not
// depend on the document's parser).
template <typename V>
concept TomlValue = requires(const V& v) {
  { v.is_table() } -> std::convertible_to<bool>;
  { v.is_array() } -> std::convertible_to<bool>;
  { v.as_integer() } -> std::convertible_to<std::optional<std::int64_t>>;
  v.members();  // range of {key, value}
  v.items();    // range of values
};

// Reads `timeouts` from a TOML value: a table (or inline table) or an array.
template <TomlValue V>
Result<Timeouts> from_toml(const V& value) {
  auto scalar = [](const V& v) -> json::Json {
    if (auto i = v.as_integer()) return json::Json(*i);
    return json::Json("not an integer");  // refused as a non-integer below
  };
  if (value.is_table()) {
    std::vector<Timeouts::Entry> members;
    for (const auto& m : value.members()) members.emplace_back(std::string(m.key), scalar(m.value));
    return Timeouts::from_members(members);
  }
  if (value.is_array()) {
    std::vector<json::Json> items;
    for (const auto& item : value.items()) items.push_back(scalar(item));
    return Timeouts::from_items(items);
  }
  return fail("timeouts must be a table or an array of up to 4 integers");
}

}  // namespace reda_vovu_zira::acp::deadlines
