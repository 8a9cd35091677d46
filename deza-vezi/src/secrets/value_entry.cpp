/*
 * Collects secret values for `secrets store` from one of three sources chosen by read_values: a
 * piped JSON object, one piped value, or a masked terminal prompt per field. The values go to the
 * native vault edit, and its outcome is printed through report. Each reader wipes the values it
 * has gathered when it fails. store wipes the collected values right after the vault call,
 * whatever that call returned. The piped modes refuse a terminal on descriptor 0, and the masked
 * mode refuses anything but a terminal.
 */
#include "secrets/value_entry.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "host/text.hpp"
#include "json.hpp"
#include "secret_input.hpp"
#include "secrets/alias.hpp"
#include "secrets/wipe.hpp"

namespace deza_vezi::secrets::native {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::secrets::wipe;

constexpr std::string_view kInvalidJson = "invalid secret field JSON";
constexpr std::string_view kRedirect = "standard input must be redirected; omit --stdin flags for masked terminal input";

// Overwrites each value through wipe before clearing the map, so no stored value survives the
// clear.
void wipe_values(Values& values) {
  for (auto& [_, v] : values) wipe(v);
  values.clear();
}

Result<Values> masked(const StoreInput& input) {
  // Prompts go to standard error, so standard output stays free for report's JSON line.
  if (!reda_vovu_zira::host::is_terminal(0)) return fail("use --stdin or --stdin-json explicitly for piped input");
  if (input.fields.empty()) return fail("select at least one --field");
  Values values;
  for (const std::string& field : input.fields) {
    // Example: `--field user --field user` fails on the second entry, before prompting, after
    // wiping the first value.
    if (values.count(field)) {
      wipe_values(values);
      return fail("duplicate field");
    }
    fmt::print(stderr, "Value for {}: ", field);
    std::fflush(stderr);
    auto value = secret_input::read_masked();
    if (!value) {
      wipe_values(values);
      return std::move(value).take_error();
    }
    values[field] = std::move(*value);
    // The moved-from read result is wiped as well, in case it still holds bytes.
    wipe(*value);
  }
  return values;
}

Result<Values> single(const StoreInput& input) {
  if (reda_vovu_zira::host::is_terminal(0)) return fail(std::string(kRedirect));
  if (input.fields.size() != 1) return fail("--stdin requires exactly one --field");
  DV_TRY_ASSIGN(std::string text, read_bounded(0, kStdinValueLimit));
  Values values;
  // Keyed by the single selected field. At most kStdinValueLimit bytes are accepted, and one final
  // "\n" or "\r\n" is removed.
  values[input.fields.front()] = strip_line_ending(std::move(text));
  return values;
}

Result<Values> from_json_input() {
  if (reda_vovu_zira::host::is_terminal(0)) return fail(std::string(kRedirect));
  DV_TRY_ASSIGN(std::string text, read_bounded(0, kStdinJsonLimit));
  auto values = parse_json(text);
  // The raw JSON text is wiped once parsing finishes, whether parsing succeeded or not.
  wipe(text);
  return values;
}

}  // namespace

Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  // Reserving limit+1 up front means the string is not reallocated while it fills, so no earlier
  // buffer is left holding input. Like read_json, it asks for at most one byte past the limit to
  // detect oversized input.
  out.reserve(limit + 1);
  char buf[16384];
  while (out.size() <= limit) {
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(out);
      return fail("could not read secret input");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  if (out.size() > limit) {
    wipe(out);
    return fail("secret input exceeds the size limit");
  }
  if (!reda_vovu_zira::host::valid_utf8(out)) {
    wipe(out);
    return fail("could not read secret input");
  }
  return out;
}

Result<Values> parse_json(std::string_view text) {
  // The parser refuses duplicate keys, so each field appears at most once. Any non-object input
  // gets the generic message.
  auto parsed = reda_vovu_zira::json::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return fail(std::string(kInvalidJson));
  Values values;
  bool strings = true;
  for (auto& [key, v] : parsed->items()) {
    if (!v.is_string()) {
      strings = false;
      break;
    }
    values[key] = v.get<std::string>();
  }
  // A second pass wipes every string inside the parsed document, including those already copied
  // into values. It runs on both success and failure, even after the first loop stopped at a
  // non-string.
  for (auto& [_, v] : parsed->items())
    if (v.is_string()) wipe(v.get_ref<std::string&>());
  if (!strings) {
    wipe_values(values);
    return fail(std::string(kInvalidJson));
  }
  return values;
}

std::string strip_line_ending(std::string text) {
  // Example: "abc\r\n" becomes "abc", "abc\n\n" becomes "abc\n", and a trailing "\r" without "\n"
  // is kept.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

Status report(const edit::native_secrets::NativeOutcome& outcome) {
  reda_vovu_zira::json::Json line = reda_vovu_zira::json::Json::object();
  line["aliases"] = reda_vovu_zira::secrets::to_json(outcome.aliases);
  line["cleanup_pending"] = outcome.cleanup_pending;
  fmt::print("{}\n", reda_vovu_zira::json::compact(line));
  std::fflush(stdout);
  // The JSON line is already printed, so the caller sees the aliases even when this returns a
  // failure.
  if (outcome.cleanup_pending) return fail("catalog saved; native cleanup remains pending, run secrets recover");
  return {};
}

Result<Values> read_values(const StoreInput& input) {
  if (input.stdin_json) return from_json_input();
  if (input.stdin) return single(input);
  return masked(input);
}

Status store(const StoreInput& input) {
  DV_TRY_ASSIGN(Values values, read_values(input));
  auto outcome = edit::native_secrets::native_store(input.alias, input.label, values);
  wipe_values(values);
  if (!outcome) return std::move(outcome).take_error();
  return report(*outcome);
}

Status recover() {
  DV_TRY_ASSIGN(auto outcome, edit::native_secrets::native_recover());
  return report(outcome);
}

}  // namespace deza_vezi::secrets::native
