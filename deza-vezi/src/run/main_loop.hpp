// The node's main loop: between the start-up banner and the shutdown it waits
// for Ctrl-C, SIGTERM (or SIGHUP), a 2 s tick and a 30 s tick. The 2 s tick makes edits of
// config.toml take effect (one reconciliation per change of its size or
// modification time, once the file has held still; while a change settles
// the tick comes sooner, and never waits on the file), tells the link what
// runs once the first agent launches have ended, and picks up a token that
// `pair` stored;
// the 30 s tick lets a node whose token the service refused find a new one
// without a restart. config.toml names the store a token is read from, so a
// new token is read only through a file that held still: the one the node
// last read, or a change once it has held still. While the file keeps
// changing the read waits, 5 s at most, and then goes through the
// configuration last read whole. A new token is taken up by a reconciliation
// only while config.toml holds still; one that waited 5 s for it is taken up
// with the configuration last read instead, by a new link alone. Signals end
// the loop. Reconciliations run only from here, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "host/events.hpp"
#include "host/paths.hpp"
#include "run/config_watch.hpp"
#include "run/reauth.hpp"
#include "run/reconcile.hpp"
#include "run/signals.hpp"
#include "status/writer.hpp"

namespace deza_vezi::run {

struct LoopLimits {
  std::chrono::milliseconds config_every{2'000};  // configuration watch and stored-token check
  std::chrono::milliseconds reauth_every{30'000};  // re-reading the token while "unauthorized"
  // How long a changed config.toml must keep its size and modification time
  // before it is read, so that one rewritten in place (truncated, then
  // written) is never read half-written. The loop looks again this long
  // after it noted a change, and serves its other events meanwhile.
  std::chrono::milliseconds config_still{200};
  // How long a new token waits for a changing config.toml to hold still
  // before it is read, and taken up, with the configuration the node last
  // read whole.
  std::chrono::milliseconds token_wait{5'000};
};

// What the loop works on; owned by the run.
struct LoopState {
  Reload reload;
  std::string device_id;
  std::string token;       // the token reconciliations connect with
  std::string last_stamp;  // the token stamp last seen; empty when there was none
  reda_vovu_zira::host::Paths paths;
  reda_vovu_zira::host::RadiEventsHandle events;
  status::Writer status;
  ReconcileState reconcile;
  std::filesystem::path config_file;
  ConfigWatch config_watch;  // of config_file
  reauth::Reauth reauth;
  // Token reads waiting for a changed config.toml to hold still, since the
  // file names the store they read; each with the time it is made by at the
  // latest.
  struct HeldReads {
    std::optional<std::chrono::steady_clock::time_point> stamp;  // of a new stamp seen, which stays unspent meanwhile
    std::optional<std::chrono::steady_clock::time_point> poll;   // of the 30 s poll
    [[nodiscard]] bool any() const { return stamp || poll; }
  };
  HeldReads held;
  // A new token not yet taken up. It stays until a reconciliation with it
  // succeeds: a failed take-up is retried with the next configuration change.
  std::optional<reauth::Apply> pending;
  // While `pending` has yet to be tried: when it is taken up at the latest,
  // whatever config.toml does meanwhile.
  std::optional<std::chrono::steady_clock::time_point> take_up_by;
};

enum class StopReason { ctrl_c, terminate };

// Runs until Ctrl-C, SIGTERM or SIGHUP (the last two count as `terminate`).
// A signal that arrives during a reconciliation is acted on right after it;
// a new token waiting to be taken up then waits for nothing.
boost::asio::awaitable<StopReason> main_loop(LoopState& state, const StopSignals& signals, LoopLimits limits = {});

// The inputs of a reconciliation with `token`.
ReconcileInputs inputs_of(LoopState& state, std::string_view token);

}  // namespace deza_vezi::run
