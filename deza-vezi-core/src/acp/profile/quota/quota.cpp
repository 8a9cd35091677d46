/*
 * Turns rate-limit windows into display labels and JSON, and reads a window object back from JSON.
 * `label` gives fixed names to well-known ids and labels other `seven_day_` ids from the rest of
 * the id. Any remaining id with a length is named by its largest whole unit of days, hours or
 * minutes. `Window::make` derives the label from the id, and `to_json` and `write_into` emit
 * optional values only when present. `window_from_json` finds the keys in one pass, then checks
 * the required ones before it converts any value.
 */
#include "acp/profile/quota/quota.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "acp/record/reader.hpp"

namespace reda_vovu_zira::acp::profile::quota {

namespace reader = record::reader;

std::string_view text(WindowState s) {
  switch (s) {
    case WindowState::ok: return "ok";
    case WindowState::warning: return "warning";
    case WindowState::blocked: return "blocked";
  }
  // Reached only for a value outside the three enumerators, which then reads as "ok".
  return "ok";
}

std::string label(std::string_view id, std::optional<std::uint64_t> duration_mins) {
  if (id == "overage") return "extra usage";
  if (id == "five_hour") return "5-hour";
  if (id == "seven_day") return "weekly";
  if (id == "seven_day_opus") return "weekly (Opus)";
  if (id == "seven_day_sonnet") return "weekly (Sonnet)";
  if (id == "seven_day_overage_included") return "weekly, extra usage included";
  // Checked after the exact matches so the named weekly ids keep their fixed labels;
  // "seven_day_foo_bar" becomes "weekly (foo bar)".
  constexpr std::string_view kWeekly = "seven_day_";
  if (id.starts_with(kWeekly)) {
    std::string rest(id.substr(kWeekly.size()));
    std::replace(rest.begin(), rest.end(), '_', ' ');
    return "weekly (" + rest + ")";
  }
  // An unknown id with no length is its own label.
  if (!duration_mins) return std::string(id);
  const std::uint64_t d = *duration_mins;
  // The largest unit that divides evenly wins: 2880 gives "2-day", 120 gives "2-hour", 90 gives
  // "90-minute"; 0 gives "0-day" because 0 % 1440 is 0.
  if (d % 1440 == 0) return fmt::format("{}-day", d / 1440);
  if (d % 60 == 0) return fmt::format("{}-hour", d / 60);
  return fmt::format("{}-minute", d);
}

// 300 minutes is five hours and 10080 is seven days; the prefix test gives every "seven_day..."
// id, including per-model ones, the weekly length.
std::optional<std::uint64_t> duration_of(std::string_view id) {
  if (id == "five_hour") return 300;
  if (id.starts_with("seven_day")) return 10080;
  return std::nullopt;
}

Window Window::make(std::string id, std::optional<std::uint64_t> duration_mins, std::optional<double> used_percent,
                    std::optional<std::uint64_t> resets_at_ms, WindowState state) {
  Window w;
  // The label is computed before `id` is moved into the window, because the moved-from string can
  // no longer be read.
  w.label = quota::label(id, duration_mins);
  w.id = std::move(id);
  w.used_percent = used_percent;
  w.resets_at_ms = resets_at_ms;
  w.duration_mins = duration_mins;
  w.state = state;
  return w;
}

Json to_json(const Window& w) {
  Json o = Json::object();
  o["id"] = w.id;
  o["label"] = w.label;
  if (w.used_percent) o["used_percent"] = static_cast<double>(*w.used_percent);
  if (w.resets_at_ms) o["resets_at_ms"] = *w.resets_at_ms;
  if (w.duration_mins) o["duration_mins"] = *w.duration_mins;
  o["state"] = text(w.state);
  return o;
}

Json to_json(const Credits& c) {
  Json o = Json::object();
  o["has_credits"] = c.has_credits;
  o["unlimited"] = c.unlimited;
  if (c.balance) o["balance"] = *c.balance;
  return o;
}

// Only assigns its own keys, so other keys already in `into` survive; "credits" is left out when
// the quota has none.
void write_into(Json& into, const Quota& q) {
  Json limits = Json::array();
  for (const Window& w : q.limits) limits.push_back(to_json(w));
  into["limits"] = std::move(limits);
  if (q.credits) into["credits"] = to_json(*q.credits);
  into["observed_at_ms"] = q.observed_at_ms;
  into["limits_source"] = q.limits_source;
}

Result<Window> window_from_json(const Json& v) {
  if (!v.is_object()) return reader::invalid_type(v, "struct Window");
  // Duplicate keys were refused by the parser; walk the members once.
  const Json* id = nullptr;
  const Json* lbl = nullptr;
  const Json* used = nullptr;
  const Json* resets = nullptr;
  const Json* duration = nullptr;
  const Json* state = nullptr;
  // Keys other than the six known ones are skipped without error.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id") id = &it.value();
    else if (k == "label") lbl = &it.value();
    else if (k == "used_percent") used = &it.value();
    else if (k == "resets_at_ms") resets = &it.value();
    else if (k == "duration_mins") duration = &it.value();
    else if (k == "state") state = &it.value();
  }
  // Presence of all three required keys is checked before any type, so a missing "state" is
  // reported even when "id" has the wrong type.
  if (id == nullptr) return fail("missing field `id`");
  if (lbl == nullptr) return fail("missing field `label`");
  if (state == nullptr) return fail("missing field `state`");
  Window w;
  DV_TRY_ASSIGN(w.id, reader::string(*id));
  DV_TRY_ASSIGN(w.label, reader::string(*lbl));
  // A null optional number counts as absent, the same as a missing key.
  if (used != nullptr && !used->is_null()) {
    if (!used->is_number()) return reader::invalid_type(*used, "f64");
    // Any JSON number is accepted, integer or not.
    w.used_percent = used->get<double>();
  }
  if (resets != nullptr && !resets->is_null()) {
    DV_TRY_ASSIGN(w.resets_at_ms, reader::u64(*resets));
  }
  if (duration != nullptr && !duration->is_null()) {
    DV_TRY_ASSIGN(w.duration_mins, reader::u64(*duration));
  }
  // The state must be one of the three exact lower-case names.
  DV_TRY_ASSIGN(std::string s, reader::string(*state));
  if (s == "ok") w.state = WindowState::ok;
  else if (s == "warning") w.state = WindowState::warning;
  else if (s == "blocked") w.state = WindowState::blocked;
  else return fail("unknown variant `{}`, expected one of `ok`, `warning`, `blocked`", s);
  return w;
}

}  // namespace reda_vovu_zira::acp::profile::quota
