// One conversation's ACP session on an agent generation: its id, what it was
// opened with, the identities of its roots, the settings the node applied,
// its one-time briefing, its last use and its life state, each behind its own
// async lock. Always shared; it lives until its last holder lets go.
//
// Lock order within one session: settings lock, turn lock, life lock,
// last-use lock. The life, Applied and last-use locks are held only for short
// reads and writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent/roots.hpp"
#include "acp/session/config.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "rt/mutex.hpp"

namespace reda_vovu_zira::acp::agent {

// Live: open on the agent. Released: closed on the agent (or rebuilt from a
// dossier) and loaded back on its next use. Failed: every use answers `text`.
struct SessionLife {
  enum class State { live, released, failed };
  State state = State::live;
  std::string text;  // the failure, for Failed

  static SessionLife live() { return {State::live, {}}; }
  static SessionLife released() { return {State::released, {}}; }
  static SessionLife failed(std::string text) { return {State::failed, std::move(text)}; }
  [[nodiscard]] bool is_live() const noexcept { return state == State::live; }
  [[nodiscard]] bool is_released() const noexcept { return state == State::released; }
  [[nodiscard]] bool is_failed() const noexcept { return state == State::failed; }
  friend bool operator==(const SessionLife&, const SessionLife&) = default;
};

// The parameters a session was opened with ("session/new").
struct Opened {
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> additional;
  std::vector<json::Json> mcp_servers;  // the protocol's McpServer objects
  friend bool operator==(const Opened&, const Opened&) = default;
};

// What the node set on a session, for the dossier and for a replay after a
// restore.
struct Applied {
  std::optional<std::string> mode;
  // Config id → the change's request members ({"value": ...}, maybe "type").
  std::map<std::string, json::Json> options;

  // Takes over what the agent reports as current: "modes"."currentModeId"
  // when a string; the whole option map from "configOptions" when an array.
  void observe(const session::SessionConfig& config);
  // Remembers one applied change.
  void record(const types::ConfigChange& change);
  // The mode first, then the options by id with "model" moved to the front.
  [[nodiscard]] std::vector<types::ConfigChange> changes() const;

  friend bool operator==(const Applied&, const Applied&) = default;
};

using Clock = std::chrono::steady_clock;

class Session {
 public:
  Session(std::string id, Opened opened, std::vector<roots::Identity> roots, std::optional<std::string> system_prompt,
          std::optional<std::string> briefing, Applied applied, SessionLife life);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string id;
  const Opened opened;
  const std::vector<roots::Identity> roots;
  const std::optional<std::string> system_prompt;

  // Held by a prompt turn for its whole run, or by a revival.
  rt::Mutex turn;
  // Held by a settings change for the whole change.
  rt::Mutex settings;

  // Sets the last use to now.
  boost::asio::awaitable<void> touch();
  // The turn lock, held, when the session is Live, no turn holds it and it
  // was last used at least `limit` ago: the session is then Released. None
  // otherwise. The turn lock is never waited for.
  boost::asio::awaitable<std::optional<rt::MutexGuard>> claim_for_release(Clock::duration limit);
  // Under the life lock: sets Released and answers the state before.
  boost::asio::awaitable<SessionLife> claim_for_close();

  boost::asio::awaitable<SessionLife> life();
  boost::asio::awaitable<void> set_life(SessionLife life);
  boost::asio::awaitable<Clock::time_point> last_use();
  boost::asio::awaitable<std::optional<std::string>> briefing();
  boost::asio::awaitable<void> set_briefing(std::optional<std::string> briefing);
  boost::asio::awaitable<Applied> applied();

  // The locks and the values they guard, for callers that hold a lock across
  // several steps (the dossier assembly, the settings change).
  rt::Mutex life_mu;
  SessionLife life_state;
  rt::Mutex last_use_mu;
  Clock::time_point last_use_at;
  rt::Mutex briefing_mu;
  std::optional<std::string> briefing_text;
  rt::Mutex applied_mu;
  Applied applied_settings;
};

}  // namespace reda_vovu_zira::acp::agent
