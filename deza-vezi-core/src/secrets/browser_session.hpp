// The one protected browser session a node can hold: the session record, the
// process-wide slot that keeps it between operations, the one way a driver
// tool is called, the checks that end a session whose alias changed, the idle
// expiry, and the clean-up that closes the driver's browser session, stops the
// driver when that close is not confirmed, and only then opens the output gate
// again. Whoever takes this slot's lock and the catalog lock takes this first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "mcp/execution.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"
#include "rt/rwlock.hpp"
#include "secrets/alias.hpp"
#include "secrets/browser_policy.hpp"

namespace reda_vovu_zira::secrets::browser_session {

namespace asio = boost::asio;

// Waits of this module, shortened by tests.
struct Limits {
  std::chrono::milliseconds call{20000};   // one driver tool call
  std::chrono::milliseconds idle{300000};  // a stored session unused this long is closed
  std::chrono::milliseconds tick{30000};   // how often the expiry looks
};
Limits limits();
void set_limits(Limits limits);

inline constexpr std::string_view kNoSession = "no protected session for this reference";
inline constexpr std::string_view kBadArguments = "invalid private browser operation";
inline constexpr std::string_view kTimedOut = "protected browser operation timed out";
inline constexpr std::string_view kTransport = "protected browser transport failed";
inline constexpr std::string_view kFailed = "protected browser operation failed";
inline constexpr std::string_view kBadStatus = "invalid browser status";

// An open protected browser session. Destroying one that still holds the
// gate's write guard starts its clean-up as a task of its own and returns at
// once; `close` runs the clean-up and waits for it.
class Session {
 public:
  Session(asio::any_io_executor ex, std::string reference, SecretAlias alias, browser_policy::BrowserGrant grant,
          mcp::execution::ProtectedBrowserPeer channel, rt::WriteGuard guard);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the clean-up now (once) and returns when it has finished.
  static asio::awaitable<void> close(std::unique_ptr<Session> session);

  std::string reference;  // the reference text that opened it
  SecretAlias alias;      // the alias as it was at login
  browser_policy::BrowserGrant grant;
  mcp::execution::ProtectedBrowserPeer channel;
  std::string driver_session_id;  // empty until the driver named it
  std::chrono::steady_clock::time_point last_use;
  // Held only here; the expiry task keeps a weak reference and compares by identity.
  std::shared_ptr<const int> liveness_token;
  std::optional<rt::WriteGuard> guard;

 private:
  asio::any_io_executor ex_;
};

struct Slot {
  rt::Mutex mutex;
  std::unique_ptr<Session> session;  // read and replaced only under `mutex`
};

// The process-wide slot, created empty on first use.
Slot& active();

// Sends one driver tool call and reads its one text block as JSON. Errors:
// the constants above.
asio::awaitable<Result<json::Json>> call(mcp::execution::ProtectedBrowserPeer channel, std::string tool,
                                         json::Json arguments);

// Takes the stored session out when its reference is exactly `reference`;
// otherwise "no protected session for this reference" and nothing changes.
asio::awaitable<Result<std::unique_ptr<Session>>> take_session(std::string reference);
// Puts a session back (a session already stored is ended), with a fresh last
// use unless `fresh_use` is false, then runs `invalidate`.
asio::awaitable<void> keep(std::unique_ptr<Session> session, bool fresh_use = true);
// Ends the stored session when no catalog entry equals its alias any more.
asio::awaitable<void> invalidate();
// Starts the idle expiry of the session holding `token`; returns at once.
void expire(const asio::any_io_executor& ex, std::weak_ptr<const int> token);
// Takes the stored session out and closes it, waiting for its clean-up.
asio::awaitable<void> close_all();
// Asks the driver to close its browser session; when it does not confirm
// exactly {"closed":true}, stops the driver's server instance and waits for
// that stop. Releases `guard` last.
asio::awaitable<void> cleanup(mcp::execution::ProtectedBrowserPeer channel, rt::WriteGuard guard);

}  // namespace reda_vovu_zira::secrets::browser_session
