/*
 * Asks a running Claude tool for its account usage and turns the answer into a quota. read starts
 * the prepared command with piped input and output and writes kInitializeLine, then kUsageLine.
 * read_reply scans the newline-separated JSON output until look_at finds the control response for
 * "zolt-usage". quota_of builds windows from the fixed rate-limit entries, the model-scoped
 * entries named through model_window, and the extra-usage entry; window decides for each entry
 * whether it is current and whether it is blocked. Both pipes are closed and the child is stopped
 * before the reply is converted.
 */
#include "acp/profile/claude/usage.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cmath>

#include "host/rfc3339.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::claude::usage {

namespace asio = boost::asio;
using json::Json;
using probe::member;
using quota::Window;
using quota::WindowState;

namespace {

const std::shared_ptr<spdlog::logger>& usage_log() {
  static const auto l = log::get("reda_vovu_zira::acp::profile::claude::usage");
  return l;
}

// A numeric percent, capped at 100; non-numbers, NaN, infinities and negatives give none.
std::optional<double> percent(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double f = v->get<double>();
  if (!std::isfinite(f) || f < 0) return std::nullopt;
  return std::min(f, 100.0);
}

// The reply to "zolt-usage" in one line of output: nothing for another
// line, the payload (or none for a failed answer) for the answer.
enum class LineKind { other, answer };

LineKind look_at(std::string_view line, std::optional<Json>& reply) {
  auto v = json::read(line);
  if (!v) return LineKind::other;
  const Json* type = member(*v, "type");
  if (type == nullptr || *type != "control_response") return LineKind::other;
  const Json* response = member(*v, "response");
  const Json* id = response ? member(*response, "request_id") : nullptr;
  if (id == nullptr || *id != "zolt-usage") return LineKind::other;
  const Json* subtype = member(*response, "subtype");
  // reply is set only for subtype "success", and a success without a payload gives a JSON null.
  // Any other subtype is still an answer, with reply left empty, so the read ends with none.
  if (subtype != nullptr && *subtype == "success") {
    const Json* payload = member(*response, "response");
    reply = payload ? *payload : Json(nullptr);
  }
  return LineKind::answer;
}

// Reads the tool's lines until the usage answer; none on end, error, bad
// UTF-8, the bound, or an answer that is not a success.
asio::awaitable<std::optional<Json>> read_reply(proc::Pipe& out, std::size_t bound) {
  std::array<char, 8192> buf;
  std::string pending;
  std::size_t total = 0;
  while (total < bound) {
    boost::system::error_code ec;
    // Each read asks for at most the bytes left under the bound, so total never exceeds it; with a
    // bound of 10000, the second read asks for 1808.
    const std::size_t want = std::min(buf.size(), bound - total);
    std::size_t n = co_await out.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(asio::use_awaitable, ec));
    total += n;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    // Only complete lines are examined. Bytes after the last newline wait in pending for the next
    // read, and start moves past each handled line.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // A single line that is not valid UTF-8 ends the whole read with none.
      if (!utf8::valid(line)) co_return std::nullopt;
      std::optional<Json> reply;
      if (look_at(line, reply) == LineKind::answer) co_return reply;
    }
    pending.erase(0, start);
    // The error is checked only after the bytes from the same read were scanned, so an answer that
    // arrives together with the end of output is still found.
    if (ec) co_return std::nullopt;  // the end of the output or a read error
  }
  // The bound was reached without an answer; a trailing line with no newline is never examined.
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> model_window(std::string_view display_name) {
  std::string folded;
  // ASCII letters are lowered and ASCII digits kept; every other ASCII byte and every UTF-8 lead
  // byte becomes "_", e.g. "Big Model 2.5" → "big_model_2_5", and "é" gives a single "_".
  for (char c : display_name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') folded += static_cast<char>(b - 'A' + 'a');
    else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) folded += c;
    else if (b < 0x80 || b >= 0xC0) folded += '_';  // one "_" per character: continuation bytes add nothing
  }
  // Leading and trailing "_" are trimmed, and a name made only of separators gives none. Inner
  // runs stay, so "A - B" becomes "a___b".
  const auto first = folded.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  folded = folded.substr(first, folded.find_last_not_of('_') - first + 1);
  // The folded part must be 1 to 32 bytes, so an id is at most 42 bytes long.
  if (folded.empty() || folded.size() > 32) return std::nullopt;
  return "seven_day_" + folded;
}

std::optional<Window> window(std::string_view id, const Json& entry, std::uint64_t now_ms) {
  const std::optional<double> used = percent(member(entry, "utilization"));
  const Json* reason = member(entry, "locked_reason");
  // A locked_reason with any value other than null locks the window.
  const bool locked = reason != nullptr && !reason->is_null();
  std::optional<std::uint64_t> reset;
  if (const Json* r = member(entry, "resets_at"); r && r->is_string()) {
    auto ms = host::rfc3339::parse_ms(r->get_ref<const std::string&>());
    // Only a non-negative RFC 3339 time becomes the reset; an unparsable or pre-epoch time leaves
    // it absent.
    if (ms && *ms >= 0) reset = static_cast<std::uint64_t>(*ms);
  }
  // An entry with neither a usage figure nor a lock gives no window.
  if (!used && !locked) return std::nullopt;
  // A reset at or before now_ms means the window has already ended, so it is dropped.
  if (reset && *reset <= now_ms) return std::nullopt;
  // The window is blocked when locked or at 100 percent (percent caps there), and ok otherwise;
  // warnings are applied later by quota_of.
  const WindowState state = locked || (used && *used >= 100.0) ? WindowState::blocked : WindowState::ok;
  return Window::make(std::string(id), quota::duration_of(id), used, reset, state);
}

std::optional<quota::Quota> quota_of(const Json& reply, std::uint64_t now_ms) {
  const Json* available = member(reply, "rate_limits_available");
  const Json* limits = member(reply, "rate_limits");
  // The reply must set rate_limits_available to true and carry rate_limits; otherwise there is no
  // quota.
  if (available == nullptr || *available != true || limits == nullptr) return std::nullopt;
  std::vector<Window> windows;
  for (std::string_view id : {"five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"}) {
    if (const Json* e = member(*limits, id))
      if (auto w = window(id, *e, now_ms)) windows.push_back(std::move(*w));
  }
  auto have = [&](std::string_view id) {
    return std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.id == id; });
  };
  // Model-scoped entries map to "seven_day_" ids. An id already taken by a fixed entry or an
  // earlier model entry is skipped, so the first one wins.
  if (const Json* scoped = member(*limits, "model_scoped"); scoped && scoped->is_array()) {
    for (const Json& e : *scoped) {
      const Json* name = member(e, "display_name");
      if (name == nullptr || !name->is_string()) continue;
      auto id = model_window(name->get_ref<const std::string&>());
      if (!id || have(*id)) continue;
      if (auto w = window(*id, e, now_ms)) windows.push_back(std::move(*w));
    }
  }
  // extra_usage counts only when is_enabled is true. It adds an "overage" window with no duration
  // or reset, blocked when spend_limit_reached is true.
  if (const Json* extra = member(*limits, "extra_usage"); extra) {
    const Json* enabled = member(*extra, "is_enabled");
    if (enabled != nullptr && *enabled == true) {
      const Json* reached = member(*extra, "spend_limit_reached");
      windows.push_back(Window::make("overage", std::nullopt, percent(member(*extra, "utilization")), std::nullopt,
                                     reached != nullptr && *reached == true ? WindowState::blocked : WindowState::ok));
    }
  }
  // Warnings apply only when some window exists; an entry whose severity is "normal", or that has
  // no string kind, is ignored.
  if (const Json* warn = member(*limits, "limits"); warn && warn->is_array() && !windows.empty()) {
    for (const Json& e : *warn) {
      const Json* severity = member(e, "severity");
      if (severity == nullptr || !severity->is_string() || *severity == "normal") continue;
      const Json* kind = member(e, "kind");
      if (kind == nullptr || !kind->is_string()) continue;
      std::optional<std::string> target;
      // session maps to five_hour, weekly_all to seven_day, and weekly_scoped to the model's
      // folded window; any other kind is skipped.
      if (*kind == "session") target = "five_hour";
      else if (*kind == "weekly_all") target = "seven_day";
      else if (*kind == "weekly_scoped") {
        const Json* scope = member(e, "scope");
        const Json* model = scope ? member(*scope, "model") : nullptr;
        const Json* name = model ? member(*model, "display_name") : nullptr;
        if (name != nullptr && name->is_string()) target = model_window(name->get_ref<const std::string&>());
      }
      if (!target) continue;
      // Only ok windows are raised to warning, so a blocked window stays blocked, and a target
      // with no window changes nothing.
      for (Window& w : windows)
        if (w.id == *target && w.state == WindowState::ok) w.state = WindowState::warning;
    }
  }
  if (windows.empty()) return std::nullopt;
  // The quota carries no credits and is stamped with now_ms as its observation time.
  return quota::Quota{std::move(windows), std::nullopt, now_ms, std::string(quota::kSourceProbe)};
}

asio::awaitable<std::optional<quota::Quota>> read(proc::Command command, const probe::Limits& limits) {
  command.in = proc::Stdio::pipe();
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::null();
  // The variable is set in this command's environment, replacing any value it already had there.
  command.env.insert_or_assign("DISABLE_AUTOUPDATER", "1");
  auto p = probe::process::Process::spawn(co_await asio::this_coro::executor, command);
  if (!p) {
    usage_log()->debug("acp: the Claude usage probe did not start: {}", p.error());
    co_return std::nullopt;
  }
  std::optional<proc::Pipe> in = p->child().take_stdin();
  std::optional<proc::Pipe> out = p->child().take_stdout();
  std::optional<Json> reply;
  if (in && out) {
    boost::system::error_code ec;
    // The two lines are written in order; the first write error stops the writes and skips the
    // read.
    for (std::string_view line : {kInitializeLine, kUsageLine}) {
      co_await asio::async_write(*in, asio::buffer(line.data(), line.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!ec) reply = co_await read_reply(*out, limits.output_bound);
  }
  // Both pipes are closed before the wait, so the tool sees the end of its input.
  out.reset();
  in.reset();
  if (!reply) usage_log()->debug("acp: the Claude CLI gave no usage reply");
  (void)co_await p->child().wait_exit_for(std::chrono::seconds(1));
  co_await p->stop(limits.stop_grace);
  if (!reply) co_return std::nullopt;
  // The time is taken after the child has stopped, so window drops any window whose reset passed
  // during the wait.
  co_return quota_of(*reply, json::now_ms());
}

}  // namespace reda_vovu_zira::acp::profile::claude::usage
