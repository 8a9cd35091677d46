/*
 * Finds a Codex profile's login and rate limits by talking to the tool's app server over its
 * standard streams. check_with spawns the command and wraps its pipes in a proto::Peer. converse
 * then sends "initialize", the "initialized" notification and "account/read", and also
 * "account/rateLimits/read" for a ChatGPT account within the rate budget. account_status and
 * quota_of turn the replies into a ProfileStatus and a Quota, and public_text screens each string
 * taken from them. Any failure before the account is known gives unknown.
 */
#include "acp/profile/codex/status.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "acp/proto/io.hpp"
#include "acp/proto/peer.hpp"
#include "utf8.hpp"

#ifndef DEZA_VEZI_VERSION
#define DEZA_VEZI_VERSION "0.0.0"
#endif

namespace reda_vovu_zira::acp::profile::codex::status {

namespace asio = boost::asio;
using json::Json;
using probe::member;
using quota::Window;
using quota::WindowState;
using Clock = std::chrono::steady_clock;

namespace {

// Sent as the clientInfo version; it comes from DEZA_VEZI_VERSION, or the fallback above when that
// macro is undefined.
constexpr std::string_view kNodeVersion = DEZA_VEZI_VERSION;

// Unicode white space (the White_Space property).
bool white(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at `i` of valid UTF-8 and its length.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // A zero sequence length is treated as one byte, so callers always advance.
  const std::size_t n = std::max<std::size_t>(utf8::sequence_length(s, i), 1);
  auto b = static_cast<unsigned char>(s[i]);
  // By sequence length, the lead byte keeps all its bits, or 5, 4 or 3 payload bits, and each
  // continuation byte adds 6.
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

std::optional<std::string> shown_plan(const std::optional<std::string>& plan) {
  if (!plan || *plan == "unknown") return std::nullopt;
  // Two plan codes get fixed names. Any other keeps its text with "_" turned into spaces, e.g.
  // "some_plan" → "some plan".
  if (*plan == "prolite") return "Pro Lite";
  if (*plan == "self_serve_business_prolite") return "Business Premium";
  std::string out = *plan;
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

std::optional<Window> window_of(const Json* w, std::string_view name) {
  if (w == nullptr) return std::nullopt;
  const Json* used = member(*w, "usedPercent");
  if (used == nullptr || !used->is_number()) return std::nullopt;
  const double pct = used->get<double>();
  // A window needs a finite, non-negative usedPercent; it is not capped, so values over 100 pass
  // through.
  if (!std::isfinite(pct) || pct < 0) return std::nullopt;
  std::optional<std::uint64_t> duration;
  if (const Json* d = member(*w, "windowDurationMins"); d && d->is_number_unsigned()) duration = d->get<std::uint64_t>();
  std::optional<std::uint64_t> reset;
  if (const Json* r = member(*w, "resetsAt"); r && r->is_number_unsigned()) {
    const auto secs = r->get<std::uint64_t>();
    // resetsAt seconds become milliseconds, clamped to the maximum when the product would
    // overflow.
    reset = secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : secs * 1000;
  }
  // Durations of 300 and 10080 minutes name the five-hour and seven-day windows; any other keeps
  // "primary" or "secondary" as its id.
  std::string id = duration == 300u ? "five_hour" : duration == 10080u ? "seven_day" : std::string(name);
  // At 100 percent or more the window is blocked; otherwise it is ok.
  return Window::make(std::move(id), duration, pct, reset, pct >= 100.0 ? WindowState::blocked : WindowState::ok);
}

}  // namespace

std::optional<std::string> public_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = value.get_ref<const std::string&>();
  std::size_t begin = 0;
  std::size_t end = s.size();
  std::size_t i = 0;
  bool started = false;
  // The first pass finds the span from the first to the last non-white code point, and refuses any
  // control character that is not white space.
  while (i < s.size()) {
    auto [cp, n] = decode(s, i);
    if (!white(cp)) {
      if (!started) begin = i;
      started = true;
      end = i + n;
    }
    if ((cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) && !white(cp)) return std::nullopt;
    i += n;
  }
  // Empty text, or text made only of white space, gives none.
  if (!started) return std::nullopt;
  std::string_view t = s.substr(begin, end - begin);
  // A control character inside the text (tab, line feed, NEL) is refused too.
  for (std::size_t k = 0; k < t.size();) {
    auto [cp, n] = decode(t, k);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    k += n;
  }
  // The length limit applies to the trimmed bytes; e.g. " ab\n" is kept as "ab", while "a\tb" is
  // refused by the inner check.
  if (t.size() > 512) return std::nullopt;
  return std::string(t);
}

std::optional<probe::ProfileStatus> account_status(const Json& result) {
  const Json* requires_auth = member(result, "requiresOpenaiAuth");
  // Only a result with requiresOpenaiAuth true is read; otherwise converse reports unknown.
  if (requires_auth == nullptr || *requires_auth != true) return std::nullopt;
  const Json* account = member(result, "account");
  if (account == nullptr) return std::nullopt;
  // A present but null account means no one is logged in.
  if (account->is_null()) return probe::ProfileStatus::login_required();
  const Json* type = member(*account, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  probe::ProfileStatus s;
  s.state = std::string(probe::kAuthenticated);
  // An apiKey account is authenticated with no email or plan.
  if (*type == "apiKey") return s;
  if (*type != "chatgpt") return std::nullopt;
  const Json* email = member(*account, "email");
  const Json* plan = member(*account, "planType");
  // For chatgpt, email and planType must both be present, as a string or null; a null or unusable
  // value just leaves that field empty.
  if (email == nullptr || !(email->is_string() || email->is_null())) return std::nullopt;
  if (plan == nullptr || !(plan->is_string() || plan->is_null())) return std::nullopt;
  s.email = public_text(*email);
  s.plan = shown_plan(public_text(*plan));
  return s;
}

std::optional<quota::Quota> quota_of(const Json& result, std::uint64_t observed_at_ms) {
  const Json* limits = member(result, "rateLimits");
  if (limits == nullptr) return std::nullopt;
  std::vector<Window> windows;
  // primary and secondary are read in that order; a missing or malformed one is left out.
  for (std::string_view name : {"primary", "secondary"})
    if (auto w = window_of(member(*limits, name), name)) windows.push_back(std::move(*w));
  const Json* ordinary = member(result, "ordinaryUsageAllowed");
  const Json* reached = member(*limits, "rateLimitReachedType");
  // The account counts as blocked when ordinaryUsageAllowed is false or a non-null
  // rateLimitReachedType is given.
  const bool blocks = (ordinary != nullptr && *ordinary == false) || (reached != nullptr && !reached->is_null());
  const bool any_blocked =
      std::any_of(windows.begin(), windows.end(), [](const Window& w) { return w.state == WindowState::blocked; });
  // If the account is blocked but no window shows it, the fullest window is marked blocked; e.g.
  // primary 80 and secondary 80 mark secondary. With no windows, an "account" window stands for
  // the block.
  if (blocks && !any_blocked) {
    if (windows.empty()) {
      windows.push_back(Window::make("account", std::nullopt, std::nullopt, std::nullopt, WindowState::blocked));
    } else {
      std::size_t top = 0;
      for (std::size_t i = 1; i < windows.size(); ++i) {
        const double a = windows[i].used_percent.value_or(0.0);
        const double b = windows[top].used_percent.value_or(0.0);
        if (a >= b) top = i;  // among equals the later one
      }
      windows[top].state = WindowState::blocked;
    }
  }
  std::optional<quota::Credits> credits;
  if (const Json* c = member(*limits, "credits")) {
    const Json* has = member(*c, "hasCredits");
    const Json* unlimited = member(*c, "unlimited");
    // Credits need both flags as booleans; balance goes through public_text, so a non-string
    // balance is absent.
    if (has != nullptr && has->is_boolean() && unlimited != nullptr && unlimited->is_boolean()) {
      const Json* balance = member(*c, "balance");
      credits = quota::Credits{has->get<bool>(), unlimited->get<bool>(),
                               balance != nullptr ? public_text(*balance) : std::nullopt};
    }
  }
  // With no windows and no credits there is no quota.
  if (windows.empty() && !credits) return std::nullopt;
  return quota::Quota{std::move(windows), std::move(credits), observed_at_ms, std::string(quota::kSourceProbe)};
}

namespace {

// The conversation of one check, from "initialize" to the rate limits.
asio::awaitable<probe::ProfileStatus> converse(proto::Peer& peer, Clock::time_point t0, Limits own) {
  Json info = Json::object();
  info["name"] = "deza_vezi";
  info["title"] = "Zolt Radi";
  info["version"] = std::string(kNodeVersion);
  Json params = Json::object();
  params["clientInfo"] = std::move(info);
  // A failed or non-object initialize reply ends the check as unknown before any account request.
  auto init = co_await peer.request("initialize", std::move(params));
  if (!init || !init->is_object()) co_return probe::ProfileStatus::unknown();
  if (!peer.notify("initialized", Json::object())) co_return probe::ProfileStatus::unknown();
  // Parameters are built before each co_await, never as braced lists inside one.
  Json read_params = Json::object();
  read_params["refreshToken"] = false;
  auto account = co_await peer.request("account/read", std::move(read_params));
  if (!account) co_return probe::ProfileStatus::unknown();
  auto status = account_status(*account);
  if (!status) co_return probe::ProfileStatus::unknown();
  const Json* acc = member(*account, "account");
  const Json* type = acc ? member(*acc, "type") : nullptr;
  // Rate limits are read only for ChatGPT accounts, and only while the time since t0 is within
  // rate_budget. The request gets the rest as its deadline; e.g. a 5 s budget after 2 s leaves 3
  // s.
  if (type != nullptr && *type == "chatgpt") {
    const auto elapsed = Clock::now() - t0;
    if (elapsed <= own.rate_budget) {
      Json rate_params = Json::object();
      rate_params["excludeResetCreditDetails"] = true;
      std::string expiry = "the rate-limit read took too long";
      auto rates = co_await peer.request_within("account/rateLimits/read", std::move(rate_params),
                                                own.rate_budget - elapsed, std::move(expiry));
      // A failed rate read keeps the account status and leaves its quota absent.
      if (rates) status->quota = quota_of(*rates, json::now_ms());
    }
  }
  co_return std::move(*status);
}

}  // namespace

asio::awaitable<probe::ProfileStatus> check(proc::Command command, const probe::Limits& limits) {
  // Uses this module's default Limits.
  co_return co_await check_with(std::move(command), limits, Limits{});
}

asio::awaitable<probe::ProfileStatus> check_with(proc::Command command, const probe::Limits& limits,
                                                 const Limits& own) {
  command.in = proc::Stdio::pipe();
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::null();
  auto p = probe::process::Process::spawn(co_await asio::this_coro::executor, command);
  if (!p) co_return probe::ProfileStatus::unknown();
  std::optional<proc::Pipe> in = p->child().take_stdin();
  std::optional<proc::Pipe> out = p->child().take_stdout();
  if (!in || !out) co_return probe::ProfileStatus::unknown();
  // Output is read through a reader capped at own.output_bound, and writes time out per own.write.
  // t0 starts after the spawn, so the rate budget counts only the conversation.
  auto peer = proto::Peer::with_write_timeout(proto::limited_reader(proto::pipe_reader(std::move(*out)), own.output_bound),
                                              std::move(*in), std::make_shared<AccountOnly>(), own.write);
  const auto t0 = Clock::now();

  probe::ProfileStatus result = co_await converse(*peer, t0, own);
  // The peer, which was given both pipes, is closed, its task aborted and the peer dropped, all
  // before the child is stopped within stop_grace.
  peer->close();
  peer->task().abort();
  peer.reset();
  co_await p->stop(limits.stop_grace);
  co_return result;
}

}  // namespace reda_vovu_zira::acp::profile::codex::status
