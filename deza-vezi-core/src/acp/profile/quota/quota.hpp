// The rate-limit windows of a signed-in account (five-hour, weekly, per
// model, extra usage) as every provider probe reports them, their labels and
// lengths, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::quota {

using json::Json;

enum class WindowState : std::uint8_t { ok, warning, blocked };

// "ok", "warning" or "blocked".
std::string_view text(WindowState s);

// The label shown for a window id of an optional length in minutes:
// "5-hour", "weekly (Opus)", "7-day", "90-minute", or the id itself.
std::string label(std::string_view id, std::optional<std::uint64_t> duration_mins);

// The length in minutes of the well-known windows ("five_hour", "seven_day*").
std::optional<std::uint64_t> duration_of(std::string_view id);

struct Window {
  std::string id;
  std::string label;
  std::optional<double> used_percent;
  std::optional<std::uint64_t> resets_at_ms;
  std::optional<std::uint64_t> duration_mins;
  WindowState state = WindowState::ok;

  // A window labelled by `label(id, duration_mins)`.
  static Window make(std::string id, std::optional<std::uint64_t> duration_mins, std::optional<double> used_percent,
                     std::optional<std::uint64_t> resets_at_ms, WindowState state);

  bool operator==(const Window&) const = default;
};

struct Credits {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;
  bool operator==(const Credits&) const = default;
};

struct Quota {
  std::vector<Window> limits;
  std::optional<Credits> credits;
  std::uint64_t observed_at_ms = 0;
  std::string limits_source;  // "probe" or "turn"
  bool operator==(const Quota&) const = default;
};

inline constexpr std::string_view kSourceProbe = "probe";
inline constexpr std::string_view kSourceTurn = "turn";

// The window object: "id", "label", "used_percent" (always with a fraction),
// "resets_at_ms", "duration_mins", "state"; absent values leave their key out.
Json to_json(const Window& w);
Json to_json(const Credits& c);
// Writes the quota's keys ("limits", "credits", "observed_at_ms",
// "limits_source") after the keys `into` already holds.
void write_into(Json& into, const Quota& q);

// Reads a window object: "id", "label" and "state" required, the numbers
// optional, other keys ignored (a key given twice is refused by the parser).
Result<Window> window_from_json(const Json& v);

}  // namespace reda_vovu_zira::acp::profile::quota
