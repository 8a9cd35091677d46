/*
 * Finds the token usage of one turn in a tool's JSON-lines transcript, for the window after
 * `start_ms` up to and including `end_ms`, and returns it as a usage object. `parse` picks one of
 * three format readers by provider. Each reader gives `each_record` a lambda that keeps the turn's
 * state in captured locals and returns false on any record that breaks that format's rules, which
 * ends the whole read. `Counts::from` pulls the four counts from a record, `add` and
 * `usage_object` refuse on overflow, and `timestamp` and `same_directory` check each record's time
 * and directory. Every failure yields nothing rather than a partial sum.
 */
#include "acp/usage/files/formats.hpp"

#include <map>
#include <string>
#include <system_error>

#include "host/rfc3339.hpp"

namespace reda_vovu_zira::acp::usage::files {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A shared null that `at` and `str` can return by reference, so a missing member never needs a
// temporary whose reference would dangle.
const Json kNull = nullptr;

// A member of a record, JSON null when missing or when the record is no object.
const Json& at(const Json& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<std::string_view> str(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

// An unsigned integer: a whole number that is not negative (never a fraction).
std::optional<std::uint64_t> u64(const Json& v) {
  // A whole number may be stored as signed or unsigned, so both are tried; a negative integer or
  // any floating value passes neither check.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// `__builtin_add_overflow` writes the wrapped sum into `into` even when it overflows, so after a
// false result callers must drop the value, as every caller here does.
bool checked_add(std::uint64_t& into, std::uint64_t v) { return !__builtin_add_overflow(into, v, &into); }

// The usage object of four counts; nothing when their total overflows.
std::optional<Json> usage_object(const formats::Counts& c) {
  // totalTokens is the sum of all four counts: input 100, output 20, cache read 30 and cache write
  // 5 give 155.
  std::uint64_t total = c.input;
  if (!checked_add(total, c.output) || !checked_add(total, c.cache_read) || !checked_add(total, c.cache_write))
    return std::nullopt;
  Json o = Json::object();
  o["inputTokens"] = c.input;
  o["outputTokens"] = c.output;
  o["totalTokens"] = total;
  o["cachedReadTokens"] = c.cache_read;
  o["cachedWriteTokens"] = c.cache_write;
  return o;
}

// Stops at the first field that overflows, leaving the earlier fields already added; every caller
// then returns nothing, so that half-added sum is never used.
bool add(formats::Counts& into, const formats::Counts& c) {
  return checked_add(into.input, c.input) && checked_add(into.output, c.output) &&
         checked_add(into.cache_read, c.cache_read) && checked_add(into.cache_write, c.cache_write);
}

// Unicode white space (the White_Space property) in valid or invalid UTF-8:
// a line of nothing else is blank.
bool blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    // ASCII white space: the space and the bytes tab through carriage return (0x09..0x0D).
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      ++i;
      continue;
    }
    auto next = [&](std::string_view seq) {
      if (line.substr(i, seq.size()) != seq) return false;
      i += seq.size();
      return true;
    };
    // Each remaining multi-byte white space character is matched by its exact encoding; any other
    // byte, including a stray invalid one, makes the line non-blank.
    if (next("\xc2\x85") || next("\xc2\xa0") || next("\xe1\x9a\x80") || next("\xe2\x80\xa8") || next("\xe2\x80\xa9") ||
        next("\xe2\x80\xaf") || next("\xe2\x81\x9f") || next("\xe3\x80\x80"))
      continue;
    // The bounds check makes sure the third byte exists before it is read, so a line cut off
    // inside this sequence is not blank.
    if (line.substr(i, 2) == "\xe2\x80" && i + 2 < line.size() && static_cast<unsigned char>(line[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 2]) <= 0x8A) {
      i += 3;  // U+2000..U+200A
      continue;
    }
    return false;
  }
  return true;
}

// Calls `on(record)` for each non-blank line; false when the text does not
// end with a line feed, a line is not JSON, or `on` refused.
template <typename On>
bool each_record(std::string_view text, On&& on) {
  // An empty text, or one whose last line has no line feed (for example a file still being
  // written), is refused. Because the last byte is always '\n', `find` below never returns npos.
  if (text.empty() || text.back() != '\n') return false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // Blank lines are skipped; any other line must parse as JSON, or the whole text is refused.
    if (blank(line)) continue;
    auto v = json::read(line);
    if (!v) return false;
    if (!on(*v)) return false;
  }
  return true;
}

// The window is open at the start and closed at the end: with start 1000 and end 2000, t = 1000 is
// outside and t = 2000 is inside.
bool in_window(std::uint64_t t, std::uint64_t start_ms, std::uint64_t end_ms) { return start_ms < t && t <= end_ms; }

// Claude format: assistant records are keyed by message id, and a repeated id must carry the same
// counts. A message counts only if it was first seen inside the window. Exactly one turn_duration
// marker must fall in the window, and no assistant record may come after it up to `end_ms`.
std::optional<Json> claude(std::string_view text, std::string_view session, const fs::path& cwd, std::uint64_t start_ms,
                           std::uint64_t end_ms) {
  struct Message {
    bool inside = false;
    formats::Counts counts;
  };
  std::map<std::string, Message, std::less<>> messages;
  bool marker = false;
  auto on = [&](const Json& r) {
    const auto type = str(at(r, "type"));
    const bool is_marker = type == "system" && str(at(r, "subtype")) == "turn_duration";
    // Records of other types are ignored. An assistant or marker record of another session or
    // directory, or one without a valid timestamp, fails the whole read.
    if (type != "assistant" && !is_marker) return true;
    if (str(at(r, "sessionId")) != session) return false;
    if (!same_directory(str(at(r, "cwd")), cwd)) return false;
    const auto t = formats::timestamp(at(r, "timestamp"));
    if (!t) return false;
    if (is_marker) {
      if (!in_window(*t, start_ms, end_ms)) return true;
      // A second marker in the window, or one whose durationMs is not a non-negative integer, is
      // refused.
      if (marker || !u64(at(r, "durationMs"))) return false;
      marker = true;
      return true;
    }
    // After the marker, an assistant record at or before `end_ms` means the turn did not end with
    // the marker.
    if (marker && *t <= end_ms) return false;
    const auto id = str(at(at(r, "message"), "id"));
    if (!id) return false;
    // Records after `end_ms` are ignored, but only after their id check, so a record without an id
    // fails even there.
    if (*t > end_ms) return true;
    auto counts = formats::Counts::from(at(at(r, "message"), "usage"), "input_tokens", "output_tokens",
                                        "cache_read_input_tokens", "cache_creation_input_tokens");
    if (!counts) return false;
    auto it = messages.find(*id);
    // A repeat keeps the entry made at first sight, so a message first seen before the window
    // stays outside even if it shows up again inside.
    if (it != messages.end()) return it->second.counts == *counts;
    messages.emplace(std::string(*id), Message{*t > start_ms, *counts});
    return true;
  };
  // With no marker there is no finished turn, so there is no answer.
  if (!each_record(text, on) || !marker) return std::nullopt;
  formats::Counts sum;
  bool any = false;
  for (const auto& [id, m] : messages) {
    if (!m.inside) continue;
    any = true;
    if (!add(sum, m.counts)) return std::nullopt;
  }
  // A turn with no message first seen inside the window gives nothing rather than zeros.
  if (!any) return std::nullopt;
  return usage_object(sum);
}

// Codex format: the first record must be the session's session_meta with a matching cwd, no later
// than `end_ms`. token_count records carry running totals. The turn's usage is the last total
// inside the window minus the last total before it. In-window counts must fall between one
// task_started and the task_complete with the same turn id.
std::optional<Json> codex(std::string_view text, std::string_view session, const fs::path& cwd, std::uint64_t start_ms,
                          std::uint64_t end_ms) {
  bool first = true;
  std::uint64_t last_time = 0;
  std::optional<std::string> turn;
  bool completed = false;
  bool counted = false;
  formats::Counts previous, baseline, last;
  auto on = [&](const Json& r) {
    const auto type = str(at(r, "type"));
    const Json& payload = at(r, "payload");
    if (first) {
      first = false;
      if (type != "session_meta" || str(at(payload, "id")) != session) return false;
      if (!same_directory(str(at(payload, "cwd")), cwd)) return false;
      const auto t = formats::timestamp(at(r, "timestamp"));
      if (!t || *t > end_ms) return false;
      last_time = *t;
      return true;
    }
    // A second session_meta anywhere after the first fails the read.
    if (type == "session_meta") return false;
    if (type != "event_msg") return true;
    const auto kind = str(at(payload, "type"));
    if (!kind) return false;
    if (kind != "task_started" && kind != "task_complete" && kind != "token_count") return true;
    const auto t = formats::timestamp(at(r, "timestamp"));
    if (!t) return false;
    // Events after the window are ignored, and they do not update `last_time`.
    if (*t > end_ms) return true;
    // An event exactly at `start_ms` is refused because it cannot be placed on either side.
    // Timestamps of relevant events must never go backward, so every outside event comes before
    // every inside one.
    if (*t == start_ms || *t < last_time) return false;
    last_time = *t;
    const bool inside = *t > start_ms;
    if (kind == "task_started") {
      if (!inside) return true;
      // Only one turn may start in the window.
      if (turn) return false;
      const auto id = str(at(payload, "turn_id"));
      if (!id) return false;
      turn = std::string(*id);
      return true;
    }
    if (kind == "task_complete") {
      if (!inside) return true;
      // Completion must name the started turn and may come only once.
      if (completed || !turn || str(at(payload, "turn_id")) != std::string_view(*turn)) return false;
      completed = true;
      return true;
    }
    const Json& info = at(payload, "info");
    // A token_count without info carries no totals and is skipped.
    if (info.is_null()) return true;
    // An in-window total outside the started, not yet completed turn is refused.
    if (inside && (!turn || completed)) return false;
    auto c = formats::Counts::from(at(info, "total_token_usage"), "input_tokens", "output_tokens", "cached_input_tokens",
                                   "cache_write_input_tokens");
    if (!c) return false;
    // Input includes cached tokens. Subtracting cache read and write gives the uncached input:
    // 1000 input, 600 read and 100 written give 300. The check first rules out underflow.
    if (c->input < c->cache_read || c->input - c->cache_read < c->cache_write) return false;
    c->input = c->input - c->cache_read - c->cache_write;
    // Running totals may never decrease from one token_count to the next.
    if (c->cache_read < previous.cache_read || c->input < previous.input || c->output < previous.output ||
        c->cache_write < previous.cache_write)
      return false;
    // Inside totals replace `last`; outside ones replace `baseline`, which ends up as the latest
    // total before the window.
    if (inside) {
      last = *c;
      counted = true;
    } else {
      baseline = *c;
    }
    previous = *c;
    return true;
  };
  // Nothing is returned without a completed turn or at least one total counted inside it.
  if (!each_record(text, on) || first || !completed || !counted) return std::nullopt;
  if (last.input < baseline.input || last.output < baseline.output || last.cache_read < baseline.cache_read ||
      last.cache_write < baseline.cache_write)
    return std::nullopt;
  // Baseline input 300 and last input 500 give a turn input of 200, and likewise for the other
  // three counts.
  const formats::Counts d{last.input - baseline.input, last.output - baseline.output,
                          last.cache_read - baseline.cache_read, last.cache_write - baseline.cache_write};
  // A turn whose totals did not change yields nothing.
  if (d == formats::Counts{}) return std::nullopt;
  return usage_object(d);
}

// Kimi format: only records whose agentId is "main" count, with times as integer milliseconds. One
// turn.prompt in the window opens the turn. Turn-scoped usage records after the prompt and before
// turn.ended are summed. There must be both an ended turn and at least one usage record.
std::optional<Json> kimi(std::string_view text, std::uint64_t start_ms, std::uint64_t end_ms) {
  bool prompt = false;
  bool ended = false;
  bool found = false;
  formats::Counts sum;
  auto on = [&](const Json& r) {
    if (str(at(r, "agentId")) != "main") return true;
    const auto type = str(at(r, "type"));
    // A main record with no string type fails the read; known types outside the window are
    // ignored.
    if (!type) return false;
    if (type != "turn.prompt" && type != "usage.record" && type != "turn.ended") return true;
    const auto t = u64(at(r, "time"));
    if (!t) return false;
    if (!in_window(*t, start_ms, end_ms)) return true;
    if (type == "turn.prompt") {
      // A second prompt in the window is refused.
      if (prompt) return false;
      prompt = true;
    } else if (type == "usage.record") {
      // Usage before the prompt, after the end, or of another scope is ignored rather than
      // refused.
      if (!prompt || ended || str(at(r, "usageScope")) != "turn") return true;
      auto c = formats::Counts::from(at(r, "usage"), "inputOther", "output", "inputCacheRead", "inputCacheCreation");
      if (!c || !add(sum, *c)) return false;
      found = true;
    } else if (prompt) {
      ended = true;
    }
    return true;
  };
  if (!each_record(text, on) || !found || !ended) return std::nullopt;
  return usage_object(sum);
}

}  // namespace

// Tries three tests from cheapest to dearest. First, lexical normal forms are compared. Next,
// components are compared with empty and "." parts dropped and the same absoluteness required, so
// "/a/./b/" matches "/a/b". Last, for an absolute recorded path, both paths are resolved.
bool same_directory(const std::optional<std::string_view>& recorded, const fs::path& cwd) {
  if (!recorded) return false;
  const fs::path r(*recorded);
  if (r.lexically_normal() == cwd.lexically_normal()) return true;
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
      if (!c.empty() && c != ".") out.push_back(c);
    return out;
  };
  if (components(r) == components(cwd) && r.is_absolute() == cwd.is_absolute()) return true;
  // A relative recorded path is never resolved, because it would resolve against this process's
  // directory.
  if (!r.is_absolute()) return false;
  std::error_code e1, e2;
  const fs::path a = fs::canonical(r, e1);
  const fs::path b = fs::canonical(cwd, e2);
  // `canonical` needs both paths to exist, so a directory that is gone fails this step.
  return !e1 && !e2 && a == b;
}

namespace formats {

// Input and output must be non-negative integers. A cache member that is present must be one too:
// even an explicit JSON null fails, while a missing one stays 0.
std::optional<Counts> Counts::from(const Json& record, std::string_view input, std::string_view output,
                                   std::string_view cache_read, std::string_view cache_write) {
  auto in = u64(at(record, input));
  auto out = u64(at(record, output));
  if (!in || !out) return std::nullopt;
  Counts c{*in, *out, 0, 0};
  for (auto [name, into] : {std::pair{cache_read, &c.cache_read}, std::pair{cache_write, &c.cache_write}}) {
    if (!record.is_object()) continue;
    auto it = record.find(name);
    if (it == record.end()) continue;
    auto v = u64(*it);
    if (!v) return std::nullopt;
    *into = *v;
  }
  return c;
}

std::optional<std::uint64_t> timestamp(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto ms = host::rfc3339::parse_ms(value.get_ref<const std::string&>());
  // A time before the Unix epoch parses to a negative value and is refused.
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

std::optional<Json> parse(profile::provider::Provider provider, std::string_view text, std::string_view session_id,
                          const fs::path& cwd, std::uint64_t start_ms, std::uint64_t end_ms) {
  switch (provider) {
    case profile::provider::Provider::claude: return claude(text, session_id, cwd, start_ms, end_ms);
    case profile::provider::Provider::codex: return codex(text, session_id, cwd, start_ms, end_ms);
    case profile::provider::Provider::kimi: return kimi(text, start_ms, end_ms);
  }
  // Reached only for a provider value outside the three listed, which gives nothing.
  return std::nullopt;
}

}  // namespace formats
}  // namespace reda_vovu_zira::acp::usage::files
