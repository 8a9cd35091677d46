// The secret-use audit: every use of a secret through an executor leaves one
// "secret" record in logs.jsonl when it ends, however it ends: which
// reference (only one the catalog really holds), for what, against which
// origin, how it ended and how long it took. Never a value. Also the one
// entry through which every protected HTTP request runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/paths.hpp"
#include "json.hpp"
#include "result.hpp"
#include "secrets/browser.hpp"
#include "secrets/http.hpp"

namespace reda_vovu_zira::secrets::audit {

enum class Usage { http, browser_login, browser_action, browser_status, browser_close };
enum class Outcome { success, unsuccessful_status, denied_or_failed, cancelled };

std::string_view usage_name(Usage usage);
std::string_view outcome_name(Outcome outcome);

// One audited secret use. Dropping it writes the record, with the outcome
// set last ("cancelled" when none was set: its caller was abandoned).
class Attempt {
 public:
  // The reference is recorded as written only when it names an alias of the
  // catalog and a field that alias lists; otherwise as "unavailable".
  static boost::asio::awaitable<Attempt> open(host::Paths paths, std::string reference, Usage usage,
                                              std::optional<std::string> origin);

  Attempt(Attempt&& other) noexcept;
  // Writes this attempt's record first, then takes over `other`.
  Attempt& operator=(Attempt&& other) noexcept;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt();

  void set(Outcome outcome) { outcome_ = outcome; }
  const std::string& reference() const { return reference_; }

  // The record's entry as it would be written now.
  json::Json entry() const;

 private:
  Attempt(host::Paths paths, std::string reference, Usage usage, std::optional<std::string> origin);
  void write() noexcept;

  host::Paths paths_;
  std::string reference_;
  Usage usage_;
  std::optional<std::string> origin_;
  std::chrono::steady_clock::time_point started_;
  Outcome outcome_ = Outcome::cancelled;
  bool armed_ = true;
};

// Whole milliseconds of `elapsed`, rounded down.
std::uint64_t floor_ms(std::chrono::steady_clock::duration elapsed);

// The protected HTTP request from any caller: the origin of the grant that
// admits it (nothing when none does), the audit record opened, one of the
// four permits taken without waiting, the execution under its limit, and
// the record written before the outcome is returned.
boost::asio::awaitable<Result<http::HttpOutcome>> execute_http_audited(host::Paths paths, http::HttpRequest request,
                                                                      http::Limits limits = {});

// The protected browser request from any caller: the origin of the grant the
// reference names (nothing when none), the audit record opened, the one permit
// taken without waiting, the operation under its limit, and the record
// written before the outcome is returned.
boost::asio::awaitable<Result<json::Json>> execute_browser_audited(host::Paths paths, browser::BrowserRequest request);

}  // namespace reda_vovu_zira::secrets::audit
