/*
 * Runs one protected browser operation: the aliases become the secret catalog, the given MCP
 * servers are synced, and a login (then the optional action) goes through audited execution. Once
 * sync has started, browser sessions are closed and all MCP servers are shut down before
 * returning, whether the result is a value, an error or an exception.
 */
#include "secrets/browser_run.hpp"

#include <exception>

#include "mcp/registry.hpp"
#include "secrets/audit.hpp"
#include "secrets/browser_session.hpp"
#include "secrets/catalog.hpp"

namespace deza_vezi::secrets::browser {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::json::Json;
namespace rvz_secrets = reda_vovu_zira::secrets;
using rvz_secrets::browser::BrowserOperation;
using rvz_secrets::browser::BrowserRequest;

// The login and the optional action, once the servers were brought up.
// Arguments of a co_awaited call are named locals first, so no temporary of
// a co_await expression owns them.
boost::asio::awaitable<Result<Json>> operate(std::string reference, std::optional<std::string> action,
                                             reda_vovu_zira::host::Paths paths) {
  // `reference` is copied here, so it is still there to move into the action request.
  BrowserRequest login{reference, BrowserOperation::login, std::nullopt};
  auto logging_in = rvz_secrets::audit::execute_browser_audited(paths, std::move(login));
  Result<Json> result = co_await std::move(logging_in);
  // A failed login returns its error and the action is skipped.
  if (!result || !action) co_return result;
  BrowserRequest act{std::move(reference), BrowserOperation::action, std::move(action)};
  auto acting = rvz_secrets::audit::execute_browser_audited(std::move(paths), std::move(act));
  co_return co_await std::move(acting);
}

}  // namespace

boost::asio::awaitable<Result<Json>> run(std::vector<rvz_secrets::SecretAlias> aliases,
                                         std::vector<reda_vovu_zira::mcp::McpServerConfig> servers,
                                         std::string reference, std::optional<std::string> action,
                                         reda_vovu_zira::host::Paths paths) {
  // A failure here returns before anything has been started, so no teardown runs.
  auto installing = rvz_secrets::set_catalog(std::move(aliases));
  reda_vovu_zira::Status installed = co_await std::move(installing);
  if (!installed) co_return std::move(installed).take_error();

  // From here on something may run: whatever happens, it is taken down before returning.
  Result<Json> result = fail("protected browser servers were not brought up");
  std::exception_ptr thrown;
  try {
    // The keychain service name passed to `sync_servers`.
    std::string keychain_service = "deza-vezi";
    auto syncing = reda_vovu_zira::mcp::sync_servers(std::move(servers), std::move(keychain_service));
    auto synced = co_await std::move(syncing);
    if (synced) {
      auto operating = operate(std::move(reference), std::move(action), std::move(paths));
      result = co_await std::move(operating);
    } else {
      // A sync failure replaces the placeholder error and skips the operation.
      result = std::move(synced).take_error();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // Sessions are closed before the servers they use are shut down.
  auto closing = rvz_secrets::browser_session::close_all();
  co_await std::move(closing);
  auto stopping = reda_vovu_zira::mcp::shutdown_all();
  co_await std::move(stopping);
  // The exception is rethrown only after both teardown steps have finished.
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace deza_vezi::secrets::browser
