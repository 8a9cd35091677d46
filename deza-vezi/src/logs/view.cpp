/*
 * Prints the node's log records as one-line summaries and can follow the log file. show reads the
 * newest records with recent_in, formats them with fmt and writes them in one batch. When
 * following, it polls a Follower that starts where recent_in stopped, batching new lines and
 * flushing them at 64 KiB or after each poll. Output ends quietly when standard output's reader
 * goes away and fails only on other write errors.
 */
#include "logs/view.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "config/paths.hpp"
#include "host/fs.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "json.hpp"
#include "logs.hpp"

namespace deza_vezi::logs {
namespace {

namespace json = reda_vovu_zira::json;
using json::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> count_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? json::as_u64(*v) : std::nullopt;
}

std::optional<std::string_view> text_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? json::as_str(*v) : std::nullopt;
}

// Pads on the right to `width` characters (code points, not bytes); longer texts stay whole.
std::string pad(std::string s, std::size_t width) {
  std::size_t chars = 0;
  // Counts bytes that are not UTF-8 continuation bytes: "héllo" is 6 bytes but 5 characters.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// "%H:%M:%S" of the local wall clock; "??:??:??" when there is no such local time.
std::string clock_of(std::uint64_t ms) {
  // Milliseconds are truncated to whole seconds before conversion.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  char buf[32];
  if (!::localtime_r(&secs, &tm) || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "??:??:??";
  return buf;
}

// Whole seconds as "{:.0}" rounds: from the exact binary value, ties to even.
std::string whole_seconds(double secs) {
  char small[64];
  // snprintf returns the full length even when truncated; a value too long for 64 bytes, such as
  // 1e300, is printed again into a buffer of exactly n + 1 bytes, and the terminator is dropped.
  int n = std::snprintf(small, sizeof small, "%.0f", secs);
  if (n < 0) return "0";
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.0f", secs);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

enum class WriteEnd { ok, closed, failed };

// Writes everything to standard output. A reader that went away (or a closed
// descriptor) is `closed`, which ends the view quietly.
WriteEnd write_out(std::string_view bytes, int& err) {
  err = reda_vovu_zira::host::write_all(STDOUT_FILENO, bytes);
  if (err == 0) return WriteEnd::ok;
  // EPIPE or EBADF means the reader went away, not a failure.
  if (err == EPIPE || err == EBADF) return WriteEnd::closed;
  return WriteEnd::failed;
}

// Sleeps up to `wait`; false when standard output was closed meanwhile (the
// reader of a pipe left, or the terminal hung up), so following can stop
// without waiting for a record to fail to write.
bool wait_while_open(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // No events are requested; poll still reports POLLERR, POLLHUP and POLLNVAL, which are the
    // only ones checked.
    struct pollfd p {STDOUT_FILENO, 0, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll retries with the time still left.
    if (r < 0 && errno == EINTR) continue;
    // Any other poll failure counts as still open, so following goes on.
    if (r < 0) return true;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    if (r == 0) return true;
  }
}

}  // namespace

// For example, tok_pair(12, 34) gives "12+34 tok".
std::string tok_pair(std::uint64_t a, std::uint64_t b) { return fmt::format("{}+{} tok", a, b); }

std::optional<std::string> acp_tokens(const Json& usage) {
  auto in = count_at(usage, "inputTokens");
  auto out = count_at(usage, "outputTokens");
  if (!in || !out) return std::nullopt;
  std::string text = tok_pair(*in, *out);
  auto total = count_at(usage, "totalTokens");
  // The sum is compared without overflow: a total only shows when it exceeds it.
  if (total && *in <= *total && *total - *in > *out) text += fmt::format(" ({} total)", *total);
  return text;
}

bool matches_kind(const Json& record, std::optional<std::string_view> kind) {
  // No kind filter matches every record.
  return !kind || reda_vovu_zira::logs::has_kind(record, *kind);
}

// Gives nothing for a record without `ts`, `entry` or `kind`, or with an unknown kind, and callers
// skip such records. Texts are made visible only when `visible` is set.
std::optional<std::string> fmt(const Json& record, bool visible) {
  auto ts = count_at(record, "ts");
  if (!ts) return std::nullopt;
  const std::string time = clock_of(*ts);
  const Json* entry_p = member(record, "entry");
  if (!entry_p) return std::nullopt;
  const Json& entry = *entry_p;

  auto text = [&](std::string_view key) {
    auto t = text_at(entry, key);
    if (!t) return std::string("?");
    return visible ? reda_vovu_zira::host::visible(*t) : std::string(*t);
  };
  // Missing or non-count fields show as 0.
  auto count = [&](std::string_view key) { return count_at(entry, key).value_or(0); };
  std::string error;
  // The error suffix is added to every kind's line when `entry.error` is a string.
  if (auto e = text_at(entry, "error"))
    error = fmt::format(" — {}", visible ? reda_vovu_zira::host::visible(*e) : std::string(*e));

  auto kind = text_at(record, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "tool")
    return fmt::format("{}  tool   {} {} ({}ms){}", time, pad(text("tool"), 22), text("status"), count("durationMs"),
                       error);
  if (*kind == "inference") {
    std::string tokens;
    auto prompt = count_at(entry, "promptTokens");
    auto completion = count_at(entry, "completionTokens");
    if (prompt && completion) tokens = tok_pair(*prompt, *completion) + ", ";
    return fmt::format("{}  infer  {} {} ({}{} tools){}", time, pad(text("model"), 22), text("status"), tokens,
                       count("toolsCalled"), error);
  }
  if (*kind == "transcribe") {
    double secs = 0;
    // A missing or non-number audioSecs shows as 0s.
    if (const Json* a = member(entry, "audioSecs"); a && a->is_number()) secs = a->get<double>();
    return fmt::format("{}  trans  {} {} {} ({}s, {} seg, {}ms){}", time, pad(text("model"), 22), pad(text("file"), 18),
                       text("status"), whole_seconds(secs), count("segments"), count("durationMs"), error);
  }
  if (*kind == "acp") {
    std::string usage;
    if (const Json* u = member(entry, "usage"))
      if (auto t = acp_tokens(*u)) usage = *t + ", ";
    std::string stop;
    // The stop reason is added only when it is a string.
    if (text_at(entry, "stopReason")) stop = ", " + text("stopReason");
    return fmt::format("{}  acp    {} {} ({}{} tools{}, {}ms){}", time, pad(text("agent"), 22), text("status"), usage,
                       count("toolCalls"), stop, count("durationMs"), error);
  }
  return std::nullopt;
}

reda_vovu_zira::Status show(std::uint64_t lines, std::optional<std::string_view> kind, bool follow,
                            const Limits& limits) {
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  const std::filesystem::path path = reda_vovu_zira::host::Paths(dir).logs_path();
  const bool terminal = reda_vovu_zira::host::is_terminal(STDOUT_FILENO);

  std::optional<reda_vovu_zira::logs::Seen> seen;
  // `seen` receives where reading stopped, so the Follower does not repeat the records already
  // shown.
  auto records = reda_vovu_zira::logs::recent_in(path, static_cast<std::size_t>(lines), kind, {}, &seen);

  int err = 0;
  auto flush = [&](std::string& batch) {
    WriteEnd end = write_out(batch, err);
    batch.clear();
    return end;
  };
  std::string batch;
  // The "no logs yet" line appears only without follow; a follower just waits.
  if (!follow && records.empty()) batch = fmt::format("{}\n", NO_LOGS_YET);
  for (const auto& r : records)
    if (auto line = fmt(r, terminal)) batch += *line + "\n";
  // The startup records are released before the follow loop, which may run indefinitely.
  records.clear();
  WriteEnd end = flush(batch);
  if (end == WriteEnd::failed) return reda_vovu_zira::fail("write to standard output: {}", reda_vovu_zira::host::error_text(err));
  if (end == WriteEnd::closed || !follow) return {};

  reda_vovu_zira::logs::Follower follower(path, seen);
  for (;;) {
    // The loop ends without error once standard output closes, even when no new record arrives.
    if (!wait_while_open(limits.poll_interval)) return {};
    end = WriteEnd::ok;
    follower.poll([&](std::string_view line) {
      auto v = json::read(line);
      // Returning true keeps polling, so unreadable lines and lines of other kinds are skipped.
      if (!v || !matches_kind(*v, kind)) return true;
      auto shown = fmt(*v, terminal);
      if (!shown) return true;
      batch += *shown;
      batch += '\n';
      // Large bursts are flushed at 64 KiB; a failed or closed write makes the callback return
      // false and stop this poll.
      if (batch.size() >= 64 * 1024) end = flush(batch);
      return end == WriteEnd::ok;
    });
    // Whatever is left is flushed after each poll, so new records show without waiting for 64 KiB.
    if (end == WriteEnd::ok && !batch.empty()) end = flush(batch);
    if (end == WriteEnd::failed)
      return reda_vovu_zira::fail("write to standard output: {}", reda_vovu_zira::host::error_text(err));
    if (end == WriteEnd::closed) return {};
  }
}

}  // namespace deza_vezi::logs
