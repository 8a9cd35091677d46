/*
 * Records one audit entry for each secret use, whatever its result. Attempt::open checks the
 * reference against the catalog while holding the catalog's mutex, and records any reference the
 * catalog does not list as "unavailable". It then builds an Attempt stamped with its steady-clock
 * start. An armed flag makes write append the entry to the "secret" log once. Writing runs from
 * the destructor and from move assignment, and a move passes the flag on, so only the newest
 * holder writes. execute_http_audited finds the grant's origin, opens the attempt, runs the
 * request and sets the outcome, all inside one scope, so the record is written before the result
 * is returned.
 */
#include "secrets/audit.hpp"

#include <algorithm>
#include <utility>

#include "logs.hpp"
#include "secrets/catalog.hpp"
#include "secrets/resolution.hpp"

namespace reda_vovu_zira::secrets::audit {

std::string_view usage_name(Usage usage) {
  switch (usage) {
    case Usage::http: return "http";
    case Usage::browser_login: return "browser_login";
    case Usage::browser_action: return "browser_action";
    case Usage::browser_status: return "browser_status";
    case Usage::browser_close: return "browser_close";
  }
  // Reached only by a value outside the listed enumerators, which is recorded as "http".
  return "http";
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::success: return "success";
    case Outcome::unsuccessful_status: return "unsuccessful_status";
    case Outcome::denied_or_failed: return "denied_or_failed";
    case Outcome::cancelled: return "cancelled";
  }
  return "cancelled";
}

std::uint64_t floor_ms(std::chrono::steady_clock::duration elapsed) {
  // A negative duration is clamped to 0, because the cast to unsigned would otherwise wrap it to a
  // huge count.
  if (elapsed.count() < 0) return 0;
  // duration_cast truncates toward zero, which equals rounding down for a non-negative value:
  // 1,999,999 µs gives 1999 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Attempt::Attempt(host::Paths paths, std::string reference, Usage usage, std::optional<std::string> origin)
    : paths_(std::move(paths)),
      reference_(std::move(reference)),
      usage_(usage),
      origin_(std::move(origin)),
      started_(std::chrono::steady_clock::now()) {}

// Exchanging armed_ leaves the source disarmed, so its destructor writes nothing and exactly one
// record leaves the pair.
Attempt::Attempt(Attempt&& other) noexcept
    : paths_(other.paths_),
      reference_(std::move(other.reference_)),
      usage_(other.usage_),
      origin_(std::move(other.origin_)),
      started_(other.started_),
      outcome_(other.outcome_),
      armed_(std::exchange(other.armed_, false)) {}

boost::asio::awaitable<Attempt> Attempt::open(host::Paths paths, std::string reference, Usage usage,
                                              std::optional<std::string> origin) {
  bool listed = false;
  // An unparseable reference skips the scan, leaves listed false and is recorded as "unavailable".
  if (auto parsed = resolution::parse_reference(reference); parsed.ok()) {
    auto& slot = catalog();
    // The guard holds the catalog's mutex for the whole scan and releases it when the if block
    // ends.
    auto guard = co_await slot.mutex.lock();
    for (const auto& a : slot.aliases)
      if (a.alias == parsed->alias &&
          std::find(a.fields.begin(), a.fields.end(), parsed->field) != a.fields.end()) {
        listed = true;
        break;
      }
  }
  // A reference is kept only when its alias exists and that alias lists the parsed field; the same
  // alias with an unlisted field is still replaced.
  if (!listed) reference = "unavailable";
  co_return Attempt(std::move(paths), std::move(reference), usage, std::move(origin));
}

json::Json Attempt::entry() const {
  json::Json e = json::Json::object();
  e["reference"] = reference_;
  e["usage"] = usage_name(usage_);
  e["origin"] = origin_ ? json::Json(*origin_) : json::Json(nullptr);
  e["result"] = outcome_name(outcome_);
  e["duration_ms"] = floor_ms(std::chrono::steady_clock::now() - started_);
  return e;
}

void Attempt::write() noexcept {
  // The exchange makes repeated calls harmless: the destructor after a move assignment, or a
  // second write, finds armed_ false.
  if (!std::exchange(armed_, false)) return;
  try {
    logs::append(paths_, "secret", entry());
  } catch (...) {
    // The audit never fails its caller.
  }
}

Attempt& Attempt::operator=(Attempt&& other) noexcept {
  if (this == &other) return *this;
  // This object's pending record is written before its fields are overwritten, or that record
  // would be lost.
  write();
  paths_ = other.paths_;
  reference_ = std::move(other.reference_);
  usage_ = other.usage_;
  origin_ = std::move(other.origin_);
  started_ = other.started_;
  outcome_ = other.outcome_;
  armed_ = std::exchange(other.armed_, false);
  return *this;
}

Attempt::~Attempt() { write(); }

boost::asio::awaitable<Result<http::HttpOutcome>> execute_http_audited(host::Paths paths, http::HttpRequest request,
                                                                      http::Limits limits) {
  std::optional<std::string> origin;
  {
    std::vector<SecretAlias> aliases;
    {
      auto& slot = catalog();
      auto guard = co_await slot.mutex.lock();
      // The aliases are copied under the lock, so http::prepare runs without holding the catalog
      // mutex.
      aliases = slot.aliases;
    }
    // When prepare refuses the request, origin stays empty; the request still runs below and is
    // audited with a null origin.
    if (auto admitted = http::prepare(request, aliases); admitted.ok()) origin = admitted->grant.origin;
  }
  std::optional<Result<http::HttpOutcome>> outcome;
  {
    // Awaitables are named before they are awaited, so no temporary of a
    // co_await expression owns what they use.
    auto opening = Attempt::open(paths, request.reference, Usage::http, std::move(origin));
    Attempt attempt = co_await std::move(opening);
    auto running = http::execute_http(std::move(paths), std::move(request), std::move(limits));
    outcome.emplace(co_await std::move(running));
    // If the coroutine is abandoned while awaiting running, no outcome is set and the record says
    // "cancelled".
    if (!outcome->ok()) attempt.set(Outcome::denied_or_failed);
    else attempt.set((*outcome)->success ? Outcome::success : Outcome::unsuccessful_status);
  }
  // attempt was destroyed at the end of the block above, so its record is written before the
  // result is returned.
  co_return std::move(*outcome);
}

}  // namespace reda_vovu_zira::secrets::audit
