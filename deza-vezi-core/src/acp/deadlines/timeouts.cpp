/*
 * Turns the configured `timeouts` value into a Timeouts and checks its ranges. from_json splits an
 * object into its members or an array into its items, and from_members and from_items map each
 * value to a field through the key list in field order. Parsing only checks that each value is a
 * non-negative integer, so a parsed 0 is accepted here and refused later by validate.
 */
#include "acp/deadlines/timeouts.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace reda_vovu_zira::acp::deadlines {

namespace {

using Duration = std::chrono::steady_clock::duration;

// With nanosecond ticks, multiplying a value of kMax seconds or more would overflow, so such
// values return Duration::max() instead of wrapping.
Duration seconds(std::uint64_t secs) {
  // Up to ~292 years fit the clock's nanoseconds; beyond that, saturate.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (secs >= kMax) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

// The index follows kTimeoutKeys order (0 write, 1 idle, 2 hard, 3 grace), and callers pass only 0
// to 3.
std::uint64_t* field(Timeouts& t, std::size_t index) {
  std::array<std::uint64_t*, 4> fields = {&t.write_timeout_secs, &t.idle_timeout_secs, &t.hard_timeout_secs,
                                          &t.cancel_grace_secs};
  return fields[index];
}

// `key` serves only the error text; a negative, fractional or non-numeric value fails with it.
Result<std::uint64_t> seconds_value(std::string_view key, const json::Json& v) {
  if (auto u = json::as_u64(v)) return *u;
  return fail("timeouts.{} must be a non-negative integer", key);
}

const std::string& known_keys() {
  static const std::string text = fmt::format("{}, {}, {} and {}", kTimeoutKeys[0], kTimeoutKeys[1], kTimeoutKeys[2],
                                              kTimeoutKeys[3]);
  return text;
}

}  // namespace

Status Timeouts::validate() const {
  struct Range {
    std::string_view key;
    std::uint64_t value;
    std::uint64_t max;
  };
  // The upper limits in field order are 300, 86400, 86400 and 300, and the loop returns on the
  // first field out of range. For example, an idle value of 0 fails before a hard value of 90000
  // is looked at.
  const std::array<Range, 4> ranges = {Range{kTimeoutKeys[0], write_timeout_secs, 300},
                                       Range{kTimeoutKeys[1], idle_timeout_secs, 86400},
                                       Range{kTimeoutKeys[2], hard_timeout_secs, 86400},
                                       Range{kTimeoutKeys[3], cancel_grace_secs, 300}};
  for (const auto& r : ranges)
    if (r.value < 1 || r.value > r.max) return fail("timeouts.{} must be between 1 and {}, got {}", r.key, r.max, r.value);
  return {};
}

Duration Timeouts::write_timeout() const { return seconds(write_timeout_secs); }
Duration Timeouts::idle_timeout() const { return seconds(idle_timeout_secs); }
Duration Timeouts::hard_timeout() const { return seconds(hard_timeout_secs); }
Duration Timeouts::cancel_grace() const { return seconds(cancel_grace_secs); }

Result<Timeouts> Timeouts::from_members(const std::vector<Entry>& members) {
  Timeouts out;
  std::array<bool, 4> seen{};
  for (const auto& [key, value] : members) {
    std::size_t index = 0;
    while (index < 4 && kTimeoutKeys[index] != key) ++index;
    if (index == 4) return fail("unknown key 'timeouts.{}'; the accepted keys are {}", key, known_keys());
    // Members keep their written order, so a repeated key fails here rather than silently
    // overwriting the first value.
    if (seen[index]) return fail("key 'timeouts.{}' is given twice", key);
    seen[index] = true;
    // A bad value returns its error at once, and the partly filled `out` is dropped.
    DV_TRY_ASSIGN(*field(out, index), seconds_value(key, value));
  }
  return out;
}

Result<Timeouts> Timeouts::from_items(const std::vector<json::Json>& items) {
  // Items fill fields by position, so [5, 60] sets write to 5 and idle to 60 and leaves hard and
  // grace at their defaults.
  if (items.size() > 4) return fail("timeouts holds {} values; an array of at most 4 integers is accepted", items.size());
  Timeouts out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    DV_TRY_ASSIGN(*field(out, i), seconds_value(kTimeoutKeys[i], items[i]));
  }
  return out;
}

Result<Timeouts> Timeouts::from_json(const json::Json& value) {
  if (value.is_object()) {
    std::vector<Entry> members;
    // Members are copied in the parsed object's iteration order and handed to from_members.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), it.value());
    return from_members(members);
  }
  if (value.is_array()) return from_items(std::vector<json::Json>(value.begin(), value.end()));
  return fail("timeouts must be a table or an array of up to 4 integers");
}

}  // namespace reda_vovu_zira::acp::deadlines
