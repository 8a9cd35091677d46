// Protected browser requests: log in to a granted site with secret values that
// leave the node only through the driver's private pipe, run a named action on
// the logged-in page, ask whether the session is alive, or close it. Also the
// request record with its JSON forms and the process-wide one-operation slot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/paths.hpp"
#include "json.hpp"
#include "result.hpp"
#include "rt/semaphore.hpp"
#include "secrets/alias.hpp"
#include "secrets/browser_policy.hpp"
#include "secrets/browser_session.hpp"
#include "secrets/http_network.hpp"

namespace reda_vovu_zira::secrets::browser {

namespace asio = boost::asio;

enum class BrowserOperation { login, action, status, close };

std::string_view operation_name(BrowserOperation operation);

struct BrowserRequest {
  std::string reference;
  BrowserOperation operation = BrowserOperation::login;
  std::optional<std::string> action;
};

// The tool's argument forms: an object with "reference", "operation" and
// "action", or an array of the same three in order (the last two optional).
Result<BrowserRequest> from_json(const json::Json& value);

// Waits of the protected browser, shortened by tests.
struct Limits {
  std::chrono::milliseconds gate_wait{55000};  // the login's wait for the output gate
  std::chrono::milliseconds whole{55000};      // one request, from its admission
  http_network::ClientLimits preflight{};
  http_network::Resolver resolver{};  // the system's when empty
};
Limits limits();
void set_limits(Limits limits);

inline constexpr std::string_view kAliasMissing = "secret alias is not available";
inline constexpr std::string_view kNotAllowed = "browser secret use is not allowed by local policy";
inline constexpr std::string_view kTwoPolicies = "configure exactly one browser policy per reference field";
inline constexpr std::string_view kPolicyChanged = "protected browser policy changed";
inline constexpr std::string_view kSessionOpen = "close the active protected browser session before logging in";
inline constexpr std::string_view kGateBusy = "other tools are still active; retry the protected browser";
inline constexpr std::string_view kPreflightFailed = "browser destination preflight failed";
inline constexpr std::string_view kPreflightStatus = "browser destination preflight requires a successful HTTPS response";
inline constexpr std::string_view kInvalidPolicy = "invalid browser policy";
inline constexpr std::string_view kUncheckedAddress = "browser preflight did not confirm a checked address";
inline constexpr std::string_view kInvalidSession = "invalid protected browser session";
inline constexpr std::string_view kFormNotConfirmed = "protected browser did not confirm the configured form";
inline constexpr std::string_view kChangedBeforeSubmit = "secret policy changed before the form was submitted";
inline constexpr std::string_view kInvalidSubmission = "invalid browser submission status";
inline constexpr std::string_view kActionNameMissing = "browser action requires a configured name";
inline constexpr std::string_view kActionNotAllowed = "browser action is not allowed by local policy";
inline constexpr std::string_view kInvalidAction = "invalid browser action status";
inline constexpr std::string_view kSessionEnded = "protected browser session has ended";
inline constexpr std::string_view kBusy = "another protected browser operation is active";
inline constexpr std::string_view kActionRefused = "only a browser action accepts an action name";
inline constexpr std::string_view kTimedOut = "protected browser request timed out";

// The alias entry and its one browser grant for the reference's field, as the
// catalog holds them now.
asio::awaitable<Result<std::pair<SecretAlias, browser_policy::BrowserGrant>>> authorization(std::string reference);

// One request, without the audit, the slot or the overall limit.
asio::awaitable<Result<json::Json>> execute(BrowserRequest request, host::Paths paths);

asio::awaitable<Result<json::Json>> login(std::string reference, host::Paths paths);
asio::awaitable<Result<json::Json>> perform(std::string reference, std::optional<std::string> action);
asio::awaitable<Result<json::Json>> status(std::string reference);
asio::awaitable<Result<json::Json>> close(std::string reference);

// The one permit of the process (created on first use), taken without waiting.
rt::Semaphore& slot();

// True for a driver session id: 36 bytes, each a hexadecimal digit or '-'.
bool driver_session_id(const json::Json& value);
// True for a submission status: an integer from 100 to 599.
bool submission_status(const json::Json& value);

}  // namespace reda_vovu_zira::secrets::browser
