// The audited entry of every protected browser request.
#include <utility>

#include "rt/time.hpp"
#include "secrets/audit.hpp"
#include "secrets/browser.hpp"
#include "secrets/resolution.hpp"

namespace reda_vovu_zira::secrets::audit {

namespace {

Usage usage_of(browser::BrowserOperation operation) {
  switch (operation) {
    case browser::BrowserOperation::login:
      return Usage::browser_login;
    case browser::BrowserOperation::action:
      return Usage::browser_action;
    case browser::BrowserOperation::status:
      return Usage::browser_status;
    case browser::BrowserOperation::close:
      return Usage::browser_close;
  }
  return Usage::browser_login;
}

// The request once admitted: one at a time, a well-formed reference, an
// action name only on an action, and the overall limit.
boost::asio::awaitable<Result<json::Json>> admitted(host::Paths paths, browser::BrowserRequest request) {
  std::optional<rt::Permit> permit = browser::slot().try_acquire();
  if (!permit) co_return fail(std::string(browser::kBusy));
  if (!resolution::parse_reference(request.reference).ok()) co_return fail(std::string(resolution::kMalformed));
  if (request.operation != browser::BrowserOperation::action && request.action)
    co_return fail(std::string(browser::kActionRefused));
  auto running = browser::execute(std::move(request), std::move(paths));
  auto bounded = rt::with_timeout(std::move(running), browser::limits().whole);
  auto ran = co_await std::move(bounded);
  // An abandoned operation has unwound (its session dropped) before the permit goes.
  if (!ran) co_return fail(std::string(browser::kTimedOut));
  co_return std::move(*ran);
}

}  // namespace

boost::asio::awaitable<Result<json::Json>> execute_browser_audited(host::Paths paths, browser::BrowserRequest request) {
  std::optional<std::string> origin;
  {
    auto authorizing = browser::authorization(request.reference);
    auto authorized = co_await std::move(authorizing);
    if (authorized.ok()) origin = authorized->second.origin;
  }
  std::optional<Result<json::Json>> outcome;
  {
    const Usage usage = usage_of(request.operation);
    auto opening = Attempt::open(paths, request.reference, usage, std::move(origin));
    Attempt attempt = co_await std::move(opening);
    auto running = admitted(std::move(paths), std::move(request));
    outcome.emplace(co_await std::move(running));
    attempt.set(outcome->ok() ? Outcome::success : Outcome::denied_or_failed);
  }
  co_return std::move(*outcome);
}

}  // namespace reda_vovu_zira::secrets::audit
