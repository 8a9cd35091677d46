// Protected HTTP requests: one HTTPS request that carries the value of a
// secret field without the value ever leaving the node. The request and
// outcome records with their JSON forms, the admission check against the
// catalog (`prepare`), and the execution: checked destination addresses, a
// client pinned to them, the credential put on the request, status and
// success back and nothing else of the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/paths.hpp"
#include "json.hpp"
#include "result.hpp"
#include "secrets/alias.hpp"
#include "secrets/http_network.hpp"
#include "secrets/url.hpp"

namespace reda_vovu_zira::secrets::http {

inline constexpr std::size_t kMaxUrl = 8192;
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxHeaders = 16;
inline constexpr std::size_t kMaxHeaderValue = 4096;

inline constexpr std::string_view kInputLimits = "authenticated HTTP request exceeds its input limits";
inline constexpr std::string_view kPathOrMethod = "unsupported authenticated HTTP path or method";
inline constexpr std::string_view kAliasMissing = "secret alias is not available";
inline constexpr std::string_view kHeaderRefused = "HTTP request header is not permitted";
inline constexpr std::string_view kNotAllowed = "HTTP secret use is not allowed by local policy";
inline constexpr std::string_view kPolicyChanged = "secret policy changed before the request was sent";
inline constexpr std::string_view kInvalidPolicy = "invalid secret policy";
inline constexpr std::string_view kBasicSeparator = "Basic authentication username contains a separator";
inline constexpr std::string_view kBadCredential = "secret cannot be used as an HTTP authentication value";
inline constexpr std::string_view kInvalidMethod = "invalid HTTP method";
inline constexpr std::string_view kBusy = "too many active authenticated HTTP requests";
inline constexpr std::string_view kTimedOut = "authenticated HTTP request timed out";

// "GET": the method of a request that names none.
std::string get_method();

struct HttpRequest {
  std::string reference;
  std::string url;
  std::string method = get_method();
  std::map<std::string, std::string> headers;  // by name in byte order, each exact name once
  std::optional<std::string> body;
};

struct HttpOutcome {
  std::uint16_t status = 0;
  bool success = false;  // 200 to 299
};

// {"status":…,"success":…}
json::Json to_json(const HttpOutcome& outcome);
// The outcome from a response status.
HttpOutcome outcome_of(std::uint16_t status);

// An object with the record's members (unknown ones refused; a repeated
// member has already kept its last value), or an array of up to five
// elements in member order. The refusal says what did not fit.
Result<HttpRequest> from_json(const json::Json& value);
// The same from a JSON text, where a member given twice is refused too.
Result<HttpRequest> from_json_text(std::string_view text);

// What `prepare` admits: copies the caller owns.
struct PreparedRequest {
  http_policy::HttpGrant grant;  // the first grant of the alias that admits the request
  SecretAlias alias;             // the alias the reference names
  url::Url url;                  // the destination as parsed
};

// Checks a request against its limits, its destination rules and the grants
// of `aliases` (a copy of the catalog), in a fixed order; the first refusal
// is the answer. No input or output.
Result<PreparedRequest> prepare(const HttpRequest& request, const std::vector<SecretAlias>& aliases);

// The path exactly as written in `url`: after "://" (when present), from the
// first "/" up to "?" or "#"; "/" when the text has no path.
std::string raw_path(std::string_view url);

// Waits of an execution, shortened by tests. The defaults are the node's.
struct Limits {
  std::chrono::milliseconds whole{45000};  // the execution, counted from its admission
  http_network::ClientLimits client;       // connect, transfer and answer size
  http_network::Resolver resolver;         // empty: the system resolver
  // Reads one field of an alias; empty: the alias's provider. A seam for
  // benchmarks that time the executor without a provider process.
  std::function<boost::asio::awaitable<Result<std::string>>(const SecretAlias&, const std::string&)> read_value;
};

// One execution: the current catalog checked again, the destination's
// addresses checked, the client pinned to them, the values read, the catalog
// compared again, the credential put on the request, the answer's status.
// The values are read from the providers with the profile `paths`. Dropped
// at any await, it stops its transfer before it unwinds.
boost::asio::awaitable<Result<HttpOutcome>> execute(host::Paths paths, HttpRequest request, Limits limits = {});

// `execute` with one of the process's four admission permits, taken without
// waiting, and bounded by `limits.whole`.
boost::asio::awaitable<Result<HttpOutcome>> execute_http(host::Paths paths, HttpRequest request, Limits limits = {});

}  // namespace reda_vovu_zira::secrets::http
