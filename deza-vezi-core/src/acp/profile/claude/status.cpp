/*
 * Turns the Claude tool's login report and its usage-update metadata into the profile types. parse
 * reads the JSON printed by the status command into a ProfileStatus, and interpret gates it on the
 * exit code. turn_window maps the "_claude/rateLimit" object into one quota Window. Strings shown
 * to the user pass through field, which uses has_control to refuse C0, DEL and C1 characters.
 */
#include "acp/profile/claude/status.hpp"

#include <cmath>
#include <limits>

#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::claude {

using json::Json;
using probe::member;

namespace {

// True for C0 (0x00..0x1F), DEL (0x7F) and the C1 range 0x80..0x9F, taken as code points.
bool control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Whether valid UTF-8 `s` holds a C0, DEL or C1 character.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (control(b)) return true;
      ++i;
      continue;
    }
    // C1 characters are U+0080..U+009F: 0xC2 0x80..0x9F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    // Multi-byte sequences other than a C1 one are skipped whole; a zero length steps one byte, so
    // the loop always advances.
    const std::size_t n = utf8::sequence_length(s, i);
    i += n == 0 ? 1 : n;
  }
  return false;
}

}  // namespace

std::optional<std::string> field(const Json& status, std::string_view key) {
  const Json* v = member(status, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // A value over 256 bytes or with a control character gives none, so an odd value drops only that
  // field, not the whole status.
  if (s.size() > 256 || has_control(s)) return std::nullopt;
  return s;
}

probe::ProfileStatus parse(std::string_view out) {
  auto doc = json::read(out);
  if (!doc) return probe::ProfileStatus::unknown();
  const Json& v = *doc;
  // A string apiProvider other than "firstParty", or a non-empty string apiKeySource, gives
  // unknown; when either member is absent or not a string, the check passes.
  if (const Json* p = member(v, "apiProvider"); p && p->is_string() && p->get_ref<const std::string&>() != "firstParty")
    return probe::ProfileStatus::unknown();
  if (const Json* k = member(v, "apiKeySource"); k && k->is_string() && !k->get_ref<const std::string&>().empty())
    return probe::ProfileStatus::unknown();
  const Json* logged = member(v, "loggedIn");
  if (logged == nullptr || !logged->is_boolean()) return probe::ProfileStatus::unknown();
  // loggedIn false means a login is required; only true goes on to read the account fields.
  if (!logged->get<bool>()) return probe::ProfileStatus::login_required();
  probe::ProfileStatus s;
  s.state = std::string(probe::kAuthenticated);
  s.email = field(v, "email");
  s.organization = field(v, "orgName");
  s.plan = field(v, "subscriptionType");
  return s;
}

std::optional<probe::ProfileStatus> interpret(const probe::Captured& output) {
  auto code = output.status.code();
  // No exit code, or any code but 0 and 1, gives none; output from an exit of 1 is still parsed,
  // so a logged-out report can be read.
  if (!code || (*code != 0 && *code != 1)) return std::nullopt;
  return parse(output.out);
}

std::optional<quota::Window> turn_window(const Json& update) {
  const Json* meta = member(update, "_meta");
  const Json* rate = meta ? member(*meta, "_claude/rateLimit") : nullptr;
  if (rate == nullptr) return std::nullopt;
  const Json* type = member(*rate, "rateLimitType");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& id = type->get_ref<const std::string&>();
  static constexpr std::string_view kIds[] = {"five_hour",      "seven_day",
                                              "seven_day_opus", "seven_day_sonnet",
                                              "seven_day_overage_included", "overage"};
  bool known = false;
  // The id must be one of the six known windows; any other leaves the update without a window.
  for (std::string_view k : kIds) known = known || id == k;
  if (!known) return std::nullopt;
  const Json* st = member(*rate, "status");
  if (st == nullptr || !st->is_string()) return std::nullopt;
  const auto& stext = st->get_ref<const std::string&>();
  quota::WindowState state;
  if (stext == "allowed") state = quota::WindowState::ok;
  else if (stext == "allowed_warning") state = quota::WindowState::warning;
  else if (stext == "rejected") state = quota::WindowState::blocked;
  else return std::nullopt;
  std::optional<double> used;
  if (const Json* u = member(*rate, "utilization"); u && u->is_number()) {
    const double f = u->get<double>();
    // utilization is a fraction. It is capped at 1 and becomes a percent with one decimal, e.g.
    // 0.4567 → 456.7 → rounded to 457 → 45.7.
    if (std::isfinite(f) && f >= 0) used = std::round(std::min(f, 1.0) * 1000.0) / 10.0;
  }
  std::optional<std::uint64_t> resets;
  if (const Json* r = member(*rate, "resetsAt"); r && r->is_number()) {
    const double secs = r->get<double>();
    if (std::isfinite(secs) && secs > 0) {
      const double ms = secs * 1000.0;
      // This literal rounds to 2^64 as a double, so products at or above it clamp to the maximum
      // instead of going through an out-of-range cast; e.g. resetsAt 90 gives 90000 ms.
      constexpr double kMax = 18446744073709551615.0;
      resets = ms >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
    }
  }
  return quota::Window::make(id, quota::duration_of(id), used, resets, state);
}

}  // namespace reda_vovu_zira::acp::profile::claude
