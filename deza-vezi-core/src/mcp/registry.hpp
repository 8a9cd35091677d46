// The registry of running local MCP servers and of their tool curation, and the
// reconciliation that keeps, restarts, starts and stops servers in line with
// the configured entries. Neither table is persisted; both are process-wide.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/generation.hpp"
#include "proc/fd.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::mcp {

// The launch key of a server: an unchanged key keeps the server running.
struct ProcSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // as written
  std::optional<ProtectedBrowserConfig> protected_browser;

  static ProcSpec of(const McpServerConfig& entry);
  bool operator==(const ProcSpec&) const = default;
};

// The tool curation of one server, for the tool listing.
struct Curation {
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> tools;
  bool operator==(const Curation&) const = default;
};

// The node's writing end of a protected browser driver's private pipe, shared
// by the registry entry and every peer formed for that driver.
struct PrivatePipe {
  std::mutex mu;
  proc::Fd fd;
};

// One started server. Dropping it begins its generation's stop.
struct Running {
  std::string name;
  ProcSpec spec;
  std::shared_ptr<generation::Generation> generation;
  Peer peer;
  std::shared_ptr<PrivatePipe> pipe;  // protected browser drivers only

  Running(std::string n, ProcSpec s, std::shared_ptr<generation::Generation> g, Peer p, std::shared_ptr<PrivatePipe> w)
      : name(std::move(n)), spec(std::move(s)), generation(std::move(g)), peer(std::move(p)), pipe(std::move(w)) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&& o) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();
};

// A map behind its own async mutex (fair, FIFO).
template <typename V>
struct Table {
  rt::Mutex mu;
  std::unordered_map<std::string, V> map;
};

Table<Running>& clients();
Table<Curation>& curation_cell();

// One reconciliation pass over the configured entries (the enabled ones are
// wanted, a later entry wins over an earlier one with the same id). Always
// succeeds: a failed start is logged and tried again at the next pass.
asio::awaitable<Status> sync_servers(std::vector<McpServerConfig> entries, std::string keychain_service);
// Removes and stops one server, waiting at most Limits::stop_wait; `reason`
// only appears in the time-out warning. Nothing when it is not running.
asio::awaitable<void> stop_running(std::string id, std::string reason);
// Stops every server, one after another, holding the registry throughout.
asio::awaitable<void> shutdown_all();
// Starts one server: launch command, spawn, MCP start-up, generation.
asio::awaitable<Result<Running>> start(const McpServerConfig& entry, std::string_view keychain_service);

// The node is stopping: every start in progress gives up its wait for the
// server's answer to "initialize" at once, stops that server as at shutdown
// (close stdin, up to 3 s, SIGKILL, reap) and fails with kStartAbandoned;
// later starts fail the same way before anything is spawned, and a pass leaves
// its remaining servers unstarted. Running servers are untouched (shutdown_all
// stops them). Safe from any thread, also while a pass runs.
void abandon_starts();
// Starts are allowed again (for tests, which run many passes in one process).
void resume_starts();
[[nodiscard]] bool starts_abandoned();

inline constexpr std::string_view kStartAbandoned = "abandoned: the node is stopping";

}  // namespace reda_vovu_zira::mcp
