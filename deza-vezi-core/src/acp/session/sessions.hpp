// The table of the ACP sessions open on one agent process: each session's
// project roots, configuration, usage account and, while a prompt turn runs
// in it, that turn's event sink, Control and conversation record entry. The
// client handler feeds it every session update; the turn start binds turns to
// it; the permission path records tool calls through it.
//
// Lock order: the turn table's lock and a Control's phase lock, then the
// table lock, then a record's lock. Sinks and the quota report store run
// outside the table lock; nothing waits under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/client/event.hpp"
#include "acp/profile/quota/reports.hpp"
#include "acp/session/config.hpp"
#include "acp/usage/session_usage.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::turns {
class Control;
}
namespace reda_vovu_zira::acp::record {
class Records;
}

namespace reda_vovu_zira::acp::session {

using profile::quota::reports::TurnReports;

// One open session.
struct SessionState {
  std::vector<std::filesystem::path> roots;
  std::optional<usage::SessionUsage> usage;
  // The record entry of the running turn: the record and the result id.
  std::optional<std::pair<std::shared_ptr<record::Records>, std::string>> retained;
  SessionConfig config;
  client::EventSink sink;                   // null: no running turn listens
  std::shared_ptr<turns::Control> control;  // the turn most recently attached
};

// The turn that owns a request of a session, as it stood when asked.
struct PermissionScope {
  std::shared_ptr<turns::Control> control;
  client::EventSink sink;
};

class Sessions;

// One turn's hold on its session. Dropping it (when it is still the session's
// turn) detaches the sink and the record entry; the Control stays.
class Binding {
 public:
  Binding(std::string session_id, Sessions& sessions, std::shared_ptr<turns::Control> control)
      : session_id_(std::move(session_id)), sessions_(&sessions), control_(std::move(control)) {}
  Binding(Binding&& o) noexcept
      : session_id_(std::move(o.session_id_)), sessions_(std::exchange(o.sessions_, nullptr)),
        control_(std::move(o.control_)) {}
  Binding& operator=(Binding&& o) noexcept;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() { release(); }

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const std::shared_ptr<turns::Control>& control() const noexcept { return control_; }

 private:
  void release() noexcept;

  std::string session_id_;
  Sessions* sessions_ = nullptr;  // the table outlives its bindings
  std::shared_ptr<turns::Control> control_;
};

class Sessions {
 public:
  // The table of an agent whose working directory is `working_dir` (the roots
  // of every session without roots of its own); `reports` when the agent's
  // auth profile keeps quota windows from usage updates.
  explicit Sessions(std::filesystem::path working_dir, std::optional<TurnReports> reports = std::nullopt);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Registers a session that "session/new" or "session/load" opened,
  // replacing any entry of that id whole; `last_reported` becomes `config`.
  void open(const std::string& session_id, std::vector<std::filesystem::path> roots, SessionConfig config,
            std::optional<usage::SessionUsage> usage);
  void forget(const std::string& session_id);

  // An empty configuration for an unknown id.
  [[nodiscard]] SessionConfig config(const std::string& session_id) const;
  [[nodiscard]] std::optional<SessionConfig> last_reported() const;
  [[nodiscard]] std::optional<usage::SessionUsage> usage(const std::string& session_id) const;
  // The session's roots, or the agent's working directory alone when it has
  // none or is unknown.
  [[nodiscard]] std::vector<std::filesystem::path> roots(const std::string& session_id) const;
  [[nodiscard]] const std::vector<std::filesystem::path>& default_roots() const noexcept { return default_roots_; }

  // Confirmed changes (unknown ids are ignored).
  void set_current_mode(const std::string& session_id, const std::string& mode_id);
  void set_config_options(const std::string& session_id, json::Json options);

  // Applies one "session/update" payload: tool calls into the running turn's
  // checkpoint, usage into the session's account and the turn's record (and
  // the quota report store), mode and config option changes.
  void record(const std::string& session_id, const json::Json& update);
  // Hands the event to the session's sink outside the lock; false without one.
  bool emit(const std::string& session_id, client::AcpEvent event);
  [[nodiscard]] PermissionScope permission_scope(const std::string& session_id) const;
  // Changes whenever a session's turn binding may have changed (a turn
  // attached or released, a session opened or forgotten): a scope taken after
  // reading one value stays current while the value does.
  [[nodiscard]] std::uint64_t bindings_version() const noexcept {
    return bindings_version_.load(std::memory_order_acquire);
  }

  // Binds a starting turn to the session (creating a default entry for an
  // unknown id), replacing the previous sink and Control.
  [[nodiscard]] Binding attach_turn(const std::string& session_id, client::EventSink sink,
                                    std::shared_ptr<turns::Control> control);
  // Makes the turn's record entry the session's; the usage's model is first
  // refreshed from the config options. Errors: "ACP session is not tracked",
  // "ACP session identity is missing", or the record's text.
  Status retain_turn(const std::string& session_id, std::shared_ptr<record::Records> records,
                     const std::string& result_id);
  // Adds a tool call to the running turn's checkpoint. With a Control that is
  // not the session's current one: "ACP permission belongs to a retired turn".
  Status checkpoint_tool(const std::string& session_id, const std::shared_ptr<turns::Control>& control,
                         const json::Json& tool_call);

  // A copy of one entry (for inspection); none for an unknown id.
  [[nodiscard]] std::optional<SessionState> entry(const std::string& session_id) const;

 private:
  friend class Binding;
  void release(const std::string& session_id, const turns::Control* control) noexcept;
  void record_usage(const std::string& session_id, const json::Json& update);

  const std::vector<std::filesystem::path> default_roots_;
  const std::optional<TurnReports> reports_;
  mutable std::mutex mu_;
  std::optional<SessionConfig> last_reported_;
  std::map<std::string, SessionState, std::less<>> entries_;
  // Raised under `mu_` by every change of a binding (see bindings_version).
  std::atomic<std::uint64_t> bindings_version_{0};
};

// The model named by config options: the first element whose "category" is
// "model", else the first whose "id" is "model"; its "currentValue" when that
// is a string of 1 to 256 bytes.
std::optional<std::string> model_of(const json::Json& config_options);

}  // namespace reda_vovu_zira::acp::session
