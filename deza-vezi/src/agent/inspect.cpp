/*
 * Implements the ACP inspection commands. check looks the agent up with configured and hands it to
 * check_agent. check_agent builds probe (launch the agent, then open one session) and wraps it in
 * then_stop_agents so every agent started is stopped afterwards. It runs that task on a runtime of
 * its own through on_own_runtime. ps and clean call scope_sweep before they scan or reap
 * processes, while catalog prints the built-in catalog marked against the configured agents and
 * then a second block from the registry cross-check.
 */
#include "agent/inspect.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/open_session.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/registry.hpp"
#include "acp/sweep.hpp"
#include "agent/commands.hpp"
#include "agent/launch.hpp"
#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "edit/acp.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "rt/runtime.hpp"
#include "utf8.hpp"

namespace deza_vezi::acp {
namespace {

namespace rvz = reda_vovu_zira;
namespace types = rvz::acp::types;
namespace sweep = rvz::acp::sweep;
namespace cat = rvz::acp::catalog;
using rvz::fail;
using rvz::Result;
using rvz::Status;

// The width, in characters, at which ps cuts an agent's command line.
constexpr std::size_t kCommandChars = 52;

// The first `n` characters of UTF-8 text (the whole text when shorter),
// never cut inside a character.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Steps one UTF-8 sequence per character, and one byte when sequence_length returns 0, so the
  // loop always moves on. For example, "héllo" with n = 2 gives "hé", which is three bytes.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const std::size_t len = rvz::utf8::sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  // The last sequence length can run past the end of truncated text, hence the clamp to s.size().
  return s.substr(0, std::min(i, s.size()));
}

// Scans only the processes this build's test scope allows (all of them in a
// release build).
void scope_sweep() { sweep::set_scope(build_settings::acp_sweep_scope()); }

boost::asio::awaitable<Status> probe(std::string id, types::AcpAgentConfig agent, bool was_enabled,
                                     rvz::host::Paths paths) {
  // Launch and session errors are returned as they are; on success, *launched is printed in the
  // ready line.
  auto launched = co_await launch(std::move(agent), id, paths);
  if (!launched) co_return std::move(launched).take_error();
  types::OpenOptions defaults;
  // The session is opened with the label "check" and default options, only to show that the agent
  // answers.
  auto opened = co_await rvz::acp::open_session(id, "check", std::move(defaults));
  if (!opened) co_return std::move(opened).take_error();
  fmt::print("✓ opened a session — '{}' is ready to serve\n", *launched);
  // check_agent switches enabled on for the probe, so a disabled agent can pass. This line tells
  // the user that the stored setting is still off.
  if (!was_enabled) fmt::print("  ! it is disabled — `deza-vezi acp enable {}` to serve it\n", id);
  std::fflush(stdout);
  co_return Status{};
}

}  // namespace

Result<types::AcpAgentConfig> configured(std::string_view id) {
  DV_TRY_ASSIGN(auto cfg, config::load());
  // Loads the config on each call and moves the first match out of that loaded copy, so a later
  // entry with the same id is never returned.
  for (auto& agent : cfg.acp_agents)
    if (agent.id == id) return std::move(agent);
  return fail("no ACP agent with id '{}' (see `deza-vezi acp list`)", id);
}

Status check(std::string_view id) {
  DV_TRY_ASSIGN(auto agent, configured(id));
  return check_agent(id, std::move(agent));
}

boost::asio::awaitable<Status> then_stop_agents(boost::asio::awaitable<Status> body, std::string what) {
  std::optional<Status> result;
  std::string thrown;
  try {
    // The exception is only recorded here, because co_await cannot appear inside a catch handler
    // and shutdown_all below must also run after a throw.
    result.emplace(co_await std::move(body));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_await rvz::acp::reconcile::shutdown_all();
  // A thrown body becomes a failure, e.g. "acp check task failed: " followed by the exception's
  // what().
  if (!result) co_return fail("{} task failed: {}", what, thrown);
  co_return std::move(*result);
}

Status on_own_runtime(boost::asio::awaitable<Status> task, std::string_view what) {
  std::optional<rvz::rt::Runtime> runtime;
  try {
    // Building the runtime can throw; that throw is turned into a failure instead of escaping.
    runtime.emplace();
  } catch (const std::exception& e) {
    return fail("start the async runtime: {}", e.what());
  }
  // Text printed so far is flushed before the task runs and prints output of its own.
  std::fflush(stdout);
  std::optional<Status> out;
  std::string thrown;
  try {
    out.emplace(runtime->block_on(std::move(task)));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  // The runtime is destroyed before this call returns, whether the task returned or threw.
  runtime.reset();
  if (!out) return fail("{} task failed: {}", what, thrown);
  return std::move(*out);
}

Status check_agent(std::string_view id, types::AcpAgentConfig agent) {
  const bool was_enabled = agent.enabled;
  // Only this copy is switched on, so a disabled agent can still be checked; was_enabled keeps the
  // stored value for the report.
  agent.enabled = true;
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  // The check's conversation record stays in memory: a node serving the same
  // profile never sees the check's session in its own record.
  return on_own_runtime(then_stop_agents(probe(std::string(id), std::move(agent), was_enabled,
                                               rvz::host::Paths(dir).with_memory_only_turns()),
                                         "acp check"),
                        "acp check");
}

Status ps() {
  // The scope must be set before scan, which sees only the processes that scope allows.
  scope_sweep();
  const sweep::Scan scan = sweep::scan();
  const bool terminal = rvz::host::is_terminal(1);
  std::string out;
  if (scan.found.empty()) {
    out += "no agent processes started by deza-vezi are running\n";
  } else {
    out += fmt::format("{} {} {} COMMAND\n", agent::pad("PID", 8), agent::pad("AGENT", 16), agent::pad("OWNER", 10));
    std::size_t orphans = 0;
    for (const auto& a : scan.found) {
      std::string owner;
      switch (a.owner) {
        case sweep::Owner::ThisNode: owner = "this node"; break;
        case sweep::Owner::LiveNode: owner = fmt::format("node {}", a.node); break;
        // Only orphans are counted, to decide whether the clean hint follows the table.
        case sweep::Owner::Orphan:
          owner = "orphan";
          ++orphans;
          break;
      }
      // Agent names and commands are outside text. The command is cut to kCommandChars characters,
      // never in the middle of a character.
      out += fmt::format("{} {} {} {}\n", agent::pad(std::to_string(a.pid), 8),
                         agent::pad(rvz::host::visible_if(terminal, a.agent), 16), agent::pad(owner, 10),
                         rvz::host::visible_if(terminal, first_chars(a.command, kCommandChars)));
    }
    if (orphans > 0)
      out += fmt::format("\n{} orphan(s) — their node is gone; `deza-vezi acp clean` stops them\n", orphans);
  }
  // Unmarked processes are only counted, never listed. They are reported whether or not any marked
  // processes were found.
  if (scan.unmarked > 0)
    out += fmt::format(
        "\n{} other process(es) look like ACP agents but carry no deza-vezi mark — they belong to another tool on "
        "this machine\n",
        scan.unmarked);
  fmt::print("{}", out);
  return {};
}

Status clean() {
  scope_sweep();
  const auto stopped = sweep::reap_orphans();
  const bool terminal = rvz::host::is_terminal(1);
  for (const auto& a : stopped)
    fmt::print("stopped '{}' (pid {}, left by node {})\n", rvz::host::visible_if(terminal, a.agent), a.pid, a.node);
  // Each stopped orphan gets its own line; when none were stopped, a single line says so.
  if (stopped.empty()) fmt::print("no orphaned agents to stop\n");
  return {};
}

Status catalog() {
  const std::vector<types::AcpAgentConfig> configured_agents = edit::acp::acp_configured();
  std::string out = "Agents this node knows how to run (● = already configured here):\n\n";
  // The registry may be unavailable; the pin signals below then get a null registry pointer.
  const auto registry = rvz::acp::registry::fetch_or_none();
  for (const cat::Entry& e : cat::entries()) {
    const types::AcpAgentConfig* mine = nullptr;
    for (const auto& c : configured_agents) {
      // A catalog entry is matched to a configured agent by id, and the first match is used.
      if (c.id == e.id) {
        mine = &c;
        break;
      }
    }
    // Manual entries show the package with an install-it-yourself note instead of an installer
    // kind.
    const std::string runs = e.kind == cat::InstallKind::manual
                                 ? fmt::format("{} (install it yourself)", e.package)
                                 : fmt::format("{} {}", cat::kind_text(e.kind), e.package);
    std::string note;
    if (mine != nullptr) {
      // A note appears only for a configured agent whose args carry a pin and for which a signal
      // exists. It shows either the pinned version and the newer one, or the obsolete version and
      // the minimum needed.
      if (auto pin = cat::pin::pin_of(mine->args)) {
        if (auto signal = pin->signal(registry ? &*registry : nullptr)) {
          if (signal->kind == cat::pin::PinSignal::Kind::obsolete)
            note = fmt::format("   {} obsolete, needs {}+", pin->version, signal->version);
          else
            note = fmt::format("   {} → {}", pin->version, signal->version);
        }
      }
    }
    out += fmt::format("{} {} {} {}{}\n", mine != nullptr ? "●" : " ", agent::pad(e.id, 10), agent::pad(e.name, 16),
                       runs, note);
    out += fmt::format("  {} {}\n", agent::pad("", 10), e.note);
  }
  out += "\nInstall one with `deza-vezi acp install <id>`.\n";
  // The catalog is printed before the registry cross-check, so it shows even when the check fails;
  // out is then cleared and reused for the second block.
  fmt::print("{}", out);
  out.clear();
  // What the registry says is outside text.
  const bool terminal = rvz::host::is_terminal(1);
  auto drift = cat::drift();
  // A failed cross-check is reported but still returns success.
  if (!drift) {
    fmt::print("\n(could not cross-check against the ACP registry: {})\n", rvz::host::visible_if(terminal, drift.error()));
    return {};
  }
  if (!drift->empty()) {
    // The suffix follows the count: one drifted entry reads "1 entry", two read "2 entries".
    out += fmt::format("\n! {} entr{} no longer match the ACP registry:\n", drift->size(),
                       drift->size() == 1 ? "y" : "ies");
    for (const auto& d : *drift)
      out += fmt::format("    {} {}\n", agent::pad(d.id, 10), rvz::host::visible_if(terminal, d.message));
    out += "  This build needs updating — the agents still run as configured.\n";
  }
  // An error from unlisted is passed over without a message, unlike a drift error.
  if (auto more = cat::unlisted(); more && !more->empty()) {
    std::string names;
    for (const auto& [rid, name] : *more) {
      if (!names.empty()) names += ", ";
      names += rvz::host::visible_if(terminal, name);
    }
    out += fmt::format("\n{} more agent(s) are in the ACP registry but not in this build: {}\n", more->size(), names);
  }
  fmt::print("{}", out);
  return {};
}

}  // namespace deza_vezi::acp
