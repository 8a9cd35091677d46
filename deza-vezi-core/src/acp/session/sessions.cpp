/*
 * Keeps one entry per ACP session under a single mutex, covering roots, configuration, usage, and
 * the running turn's sink, Control and record entry. `attach_turn` installs a turn and returns a
 * Binding. When the Binding is dropped it calls the private `release`, which clears the sink and
 * record entry only if that turn is still the session's current one. Session updates flow through
 * `record` into tool checkpoints, usage accounting and mode or option changes. Values that are let
 * go, such as old sinks and records, are destroyed after the lock is dropped, and sinks are called
 * outside it.
 */
#include "acp/session/sessions.hpp"

#include "acp/record/clock.hpp"
#include "acp/record/records.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::session {

namespace {

// One logger is fetched on first use and shared by later calls.
auto sessions_log() {
  static auto l = log::get("reda_vovu_zira::acp::session");
  return l;
}

constexpr std::size_t kMaxModelBytes = 256;

// `key` names the field to look at; its value must be the string "model" for the element to match,
// e.g. key "category" matches {"category":"model"}.
const json::Json* find_option(const json::Json& options, std::string_view key) {
  for (const auto& e : options) {
    if (!e.is_object()) continue;
    auto it = e.find(key);
    if (it != e.end() && it->is_string() && *it == "model") return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> model_of(const json::Json& config_options) {
  if (!config_options.is_array()) return std::nullopt;
  // A "category" match wins over an earlier "id" match: given
  // [{"id":"model","currentValue":"a"},{"category":"model","currentValue":"b"}] the result is "b".
  const json::Json* option = find_option(config_options, "category");
  if (option == nullptr) option = find_option(config_options, "id");
  if (option == nullptr) return std::nullopt;
  auto value = option->find("currentValue");
  if (value == option->end() || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // An empty value or one over 256 bytes counts as no model rather than being cut short.
  if (text.empty() || text.size() > kMaxModelBytes) return std::nullopt;
  return text;
}

// --- Binding -------------------------------------------------------------------

Binding& Binding::operator=(Binding&& o) noexcept {
  if (this != &o) {
    // The target first lets go of its own session hold, which may detach that turn, before it
    // takes over `o`'s.
    release();
    session_id_ = std::move(o.session_id_);
    // Clearing `o.sessions_` leaves the moved-from Binding with nothing to release in its
    // destructor.
    sessions_ = std::exchange(o.sessions_, nullptr);
    control_ = std::move(o.control_);
  }
  return *this;
}

void Binding::release() noexcept {
  if (sessions_ == nullptr) return;
  // Clearing `sessions_` first makes a second release a no-op. The table detaches the turn only
  // when `control_` is still the session's current Control.
  std::exchange(sessions_, nullptr)->release(session_id_, control_.get());
}

// --- Sessions ------------------------------------------------------------------

Sessions::Sessions(std::filesystem::path working_dir, std::optional<TurnReports> reports)
    : default_roots_{std::move(working_dir)}, reports_(std::move(reports)) {}

void Sessions::open(const std::string& session_id, std::vector<std::filesystem::path> roots, SessionConfig config,
                    std::optional<usage::SessionUsage> usage) {
  // The state is built before the lock is taken, so only the map insert and the version bump
  // happen under it.
  SessionState state;
  state.roots = std::move(roots);
  state.usage = std::move(usage);
  state.config = std::move(config);
  std::lock_guard lock(mu_);
  // The most recently opened session's config becomes the latest report, whichever session it
  // belongs to.
  last_reported_ = state.config;
  entries_.insert_or_assign(session_id, std::move(state));
  // Replacing an entry drops any bound sink and Control, so holders of a PermissionScope must see
  // a new version.
  bindings_version_.fetch_add(1, std::memory_order_acq_rel);
}

void Sessions::forget(const std::string& session_id) {
  // The entry (and any sink or record handle it holds) goes after the lock.
  std::optional<SessionState> gone;
  // `gone` is declared before the lock, so it is destroyed after the unlock; the entry's sink and
  // record are then let go outside `mu_`.
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(session_id); it != entries_.end()) {
    gone = std::move(it->second);
    entries_.erase(it);
    bindings_version_.fetch_add(1, std::memory_order_acq_rel);
  }
}

SessionConfig Sessions::config(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  // A copy is returned, so callers never hold a reference into the map.
  return it == entries_.end() ? SessionConfig{} : it->second.config;
}

std::optional<SessionConfig> Sessions::last_reported() const {
  std::lock_guard lock(mu_);
  return last_reported_;
}

std::optional<usage::SessionUsage> Sessions::usage(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.usage;
}

std::vector<std::filesystem::path> Sessions::roots(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  // A known session with an empty root list falls back to the working directory, the same as an
  // unknown id.
  if (it == entries_.end() || it->second.roots.empty()) return default_roots_;
  return it->second.roots;
}

void Sessions::set_current_mode(const std::string& session_id, const std::string& mode_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  auto& modes = it->second.config.modes;
  // Only "currentModeId" is rewritten; the other keys the agent sent in modes are kept. A missing
  // or non-object modes is replaced by a fresh object holding just that key.
  if (modes && modes->is_object()) {
    (*modes)["currentModeId"] = mode_id;
  } else {
    json::Json fresh = json::Json::object();
    fresh["currentModeId"] = mode_id;
    modes = std::move(fresh);
  }
  // Mode changes are confirmed only for known ids, and each one becomes the latest report.
  last_reported_ = it->second.config;
}

void Sessions::set_config_options(const std::string& session_id, json::Json options) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  it->second.config.config_options = std::move(options);
  last_reported_ = it->second.config;
}

void Sessions::record(const std::string& session_id, const json::Json& update) {
  // Payloads that are not objects, or lack a string "sessionUpdate", are ignored, and so are
  // unknown kinds.
  if (!update.is_object()) return;
  auto kind_it = update.find("sessionUpdate");
  if (kind_it == update.end() || !kind_it->is_string()) return;
  const auto& kind = kind_it->get_ref<const std::string&>();
  if (kind == "tool_call" || kind == "tool_call_update") {
    // A null Control skips the retired-turn check: updates from the agent are checkpointed into
    // whatever turn is current. A failure is only logged.
    if (auto kept = checkpoint_tool(session_id, nullptr, update); !kept.ok())
      sessions_log()->error("acp: cannot retain tool observation: {}", kept.error());
  } else if (kind == "usage_update") {
    record_usage(session_id, update);
  } else if (kind == "current_mode_update") {
    auto mode = update.find("currentModeId");
    if (mode != update.end() && mode->is_string()) set_current_mode(session_id, mode->get<std::string>());
  } else if (kind == "config_option_update") {
    auto options = update.find("configOptions");
    // "configOptions" is stored as given, whatever its type, including null.
    if (options != update.end()) set_config_options(session_id, *options);
  }
}

void Sessions::record_usage(const std::string& session_id, const json::Json& update) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    // Sessions opened without a usage account ignore usage updates, but the quota reports below
    // still see them.
    if (it != entries_.end() && it->second.usage) {
      SessionState& s = it->second;
      std::optional<std::string_view> result_id;
      // The result id ties the usage warning and the record write to the running turn; with no
      // retained entry it is "(none)".
      if (s.retained) result_id = s.retained->second;
      if (auto taken = s.usage->observe(update, result_id); !taken.ok())
        sessions_log()->warn("acp: session {}, result {}: {}", session_id,
                             result_id ? std::string(*result_id) : std::string("(none)"), taken.error());
      // The record receives the whole updated account after each observation, even when `observe`
      // reported a problem.
      if (s.retained) {
        if (auto stored = s.retained->first->observe(s.retained->second, *s.usage); !stored.ok())
          sessions_log()->error("acp: session {}, result {}: {}", session_id, s.retained->second, stored.error());
      }
    }
  }
  // Quota reports are fed outside the table lock, as the lock order in the header requires.
  if (reports_) reports_->observe(update, record::now_ms());
}

bool Sessions::emit(const std::string& session_id, client::AcpEvent event) {
  client::EventSink sink;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    // The sink is copied under the lock and called after it, so a sink may call back into the
    // table without deadlock.
    if (it != entries_.end()) sink = it->second.sink;
  }
  // False when no sink is stored or the stored one is empty; the event is then dropped.
  if (!sink || !*sink) return false;
  (*sink)(std::move(event));
  return true;
}

PermissionScope Sessions::permission_scope(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return {};
  // An unknown id gives an empty scope with a null Control and sink.
  return PermissionScope{it->second.control, it->second.sink};
}

Binding Sessions::attach_turn(const std::string& session_id, client::EventSink sink,
                              std::shared_ptr<turns::Control> control) {
  // The previous turn's sink and Control are let go after the lock.
  client::EventSink old_sink;
  std::shared_ptr<turns::Control> old_control;
  {
    std::lock_guard lock(mu_);
    // `operator[]` creates a default entry, with no roots, usage or config, for an id never
    // opened.
    SessionState& s = entries_[session_id];
    old_sink = std::exchange(s.sink, std::move(sink));
    // `control` is copied here and moved into the Binding below, so the table and the Binding
    // share the same Control.
    old_control = std::exchange(s.control, control);
    bindings_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The old sink and Control die after the lock, at function end, because they were swapped out
  // into locals.
  return Binding(session_id, *this, std::move(control));
}

Status Sessions::retain_turn(const std::string& session_id, std::shared_ptr<record::Records> records,
                             const std::string& result_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return fail("ACP session is not tracked");
  SessionState& s = it->second;
  if (!s.usage) return fail("ACP session identity is missing");
  // The model is refreshed even when `start_session` then fails, and it becomes empty when no
  // options are known.
  s.usage->model = s.config.config_options ? model_of(*s.config.config_options) : std::nullopt;
  DV_TRY(records->start_session(result_id, *s.usage));
  // The entry is kept only after the record accepted the session; a failure leaves any previous
  // entry in place.
  s.retained.emplace(std::move(records), result_id);
  return {};
}

Status Sessions::checkpoint_tool(const std::string& session_id, const std::shared_ptr<turns::Control>& control,
                                 const json::Json& tool_call) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return {};
  const SessionState& s = it->second;
  // The check runs only when a Control is given, which the permission path does and `record` does
  // not.
  if (control && s.control != control) return fail("ACP permission belongs to a retired turn");
  // With no running turn holding a record entry, the tool call is accepted and discarded.
  if (!s.retained) return {};
  return s.retained->first->observe_tool(s.retained->second, tool_call);
}

std::optional<SessionState> Sessions::entry(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  // This copies the whole state, including shared handles to the sink, Control and record.
  return it->second;
}

void Sessions::release(const std::string& session_id, const turns::Control* control) noexcept {
  client::EventSink old_sink;
  std::optional<std::pair<std::shared_ptr<record::Records>, std::string>> old_retained;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    // A Binding whose turn was replaced by a later `attach_turn`, or whose entry was reopened or
    // forgotten, changes nothing here.
    if (it == entries_.end() || !it->second.control || it->second.control.get() != control) return;
    // The sink and record entry move into locals that are destroyed after the unlock; `control`
    // stays, so a late permission check still finds the ended turn.
    old_sink = std::exchange(it->second.sink, nullptr);
    old_retained = std::exchange(it->second.retained, std::nullopt);
    bindings_version_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace reda_vovu_zira::acp::session
