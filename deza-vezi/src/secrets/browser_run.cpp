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
boost::asio::awaitable<Result<Json>> operate(std::string reference, std::optional<std::string> action,
                                             reda_vovu_zira::host::Paths paths) {
  auto result = co_await rvz_secrets::audit::execute_browser_audited(
      paths, BrowserRequest{reference, BrowserOperation::login, std::nullopt});
  if (!result || !action) co_return result;
  co_return co_await rvz_secrets::audit::execute_browser_audited(
      paths, BrowserRequest{std::move(reference), BrowserOperation::action, std::move(action)});
}

}  // namespace

boost::asio::awaitable<Result<Json>> run(std::vector<rvz_secrets::SecretAlias> aliases,
                                         std::vector<reda_vovu_zira::mcp::McpServerConfig> servers,
                                         std::string reference, std::optional<std::string> action,
                                         reda_vovu_zira::host::Paths paths) {
  DV_CO_TRY(co_await rvz_secrets::set_catalog(std::move(aliases)));

  // From here on something may run: whatever happens, it is taken down before returning.
  Result<Json> result = fail("protected browser servers were not brought up");
  std::exception_ptr thrown;
  try {
    auto synced = co_await reda_vovu_zira::mcp::sync_servers(std::move(servers), "deza-vezi");
    if (synced)
      result = co_await operate(std::move(reference), std::move(action), std::move(paths));
    else
      result = std::move(synced).take_error();
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await rvz_secrets::browser_session::close_all();
  co_await reda_vovu_zira::mcp::shutdown_all();
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace deza_vezi::secrets::browser
