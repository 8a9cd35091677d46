/*
 * Checks and runs the agent management frames. The field readers turn one top-level key each into
 * a typed value, a keep or clear Change, or a failure. Handlers call them before any work, so a
 * bad frame is refused with a specific error code and the host is never called. on_agent is the
 * common flow for uninstall, enable, update and edit. It runs a job taking the host events and
 * agent id on the blocking pool, and a per-frame lambda adds fields to the shared reply. install
 * and catalog build their own replies.
 */
#include "ws/acp/manage.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>

#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/client/permission.hpp"
#include "acp/profile/profile.hpp"
#include "acp/registry.hpp"
#include "rt/blocking.hpp"
#include "ws/acp/reply.hpp"

namespace reda_vovu_zira::ws::acp::manage {
namespace {

namespace asio = boost::asio;
using json::Json;
using types::Change;

// One message covers non-integer, negative and too-large values alike.
constexpr std::string_view kWhole = "parallelism must be a whole number";

// Tests the six C white space characters; an empty string counts as blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

const Json* member(const Json& frame, std::string_view key) {
  // A frame that is not an object reads as having no keys, so every reader treats it as absent.
  if (!frame.is_object()) return nullptr;
  auto it = frame.find(key);
  return it == frame.end() ? nullptr : &*it;
}

// A present, non-null "parallelism".
Result<std::uint32_t> cap_value(const Json& v) {
  // Refuses floats, strings, booleans and negative signed integers. For example, -1 fails and 3.0
  // fails as not an integer, so the unsigned read below is valid.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    return reda_vovu_zira::fail(std::string(kWhole));
  const std::uint64_t n = v.get<std::uint64_t>();
  // Values above the 32-bit range fail here before narrowing, e.g. 5000000000; parse_parallelism
  // then decides the accepted range.
  if (n > std::numeric_limits<std::uint32_t>::max()) return reda_vovu_zira::fail(std::string(kWhole));
  return types::parse_parallelism(static_cast<std::uint32_t>(n));
}

// A present, non-null "cwd": none for only white space.
Result<std::optional<std::string>> dir_value(const Json& v) {
  if (!v.is_string()) return reda_vovu_zira::fail("cwd must be a path");
  const std::string& text = v.get_ref<const std::string&>();
  // The text is passed on untrimmed, so " /tmp" fails in existing_dir because it does not start
  // with "/".
  if (blank(text)) return std::optional<std::string>();
  DV_TRY_ASSIGN(std::string dir, existing_dir(text));
  return std::optional<std::string>(std::move(dir));
}

// Runs `job` on the blocking pool: its value, or "{action} task failed: {}".
template <typename F>
asio::awaitable<Result<typename std::invoke_result_t<F&>::value_type>> on_pool(F job, std::string_view action) {
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto done = co_await task.join();
  if (!done.ok()) co_return reda_vovu_zira::fail("{} task failed: {}", action, done.error());
  co_return std::move(done).value();
}

// The shared flow of the frames that address one configured agent.
template <typename Job, typename Reply>
asio::awaitable<void> on_agent(Ctx ctx, outbox::Sender sender, Json frame, std::string_view action, Job job,
                               Reply reply) {
  auto request_id = field(frame, "request_id");
  // Without a string request_id no failure frame can be addressed, so the frame is dropped
  // silently.
  if (!request_id) co_return;
  auto agent = field(frame, "agent");
  if (!agent) {
    fail(sender, action, *request_id, "no agent id in the request", "acp_agent_missing");
    co_return;
  }
  // The agent id is copied into the job, which runs on a pool thread while this coroutine is
  // suspended.
  auto run = [events = ctx.events, id = *agent, job = std::move(job)]() mutable { return job(*events, id); };
  auto done = co_await on_pool(std::move(run), action);
  if (!done.ok()) {
    fail(sender, action, *request_id, done.error());
    co_return;
  }
  // The common reply is built only on success; the reply lambda then adds its own keys to it.
  Json r = Json::object();
  r["action"] = std::string(action);
  r["request_id"] = *request_id;
  r["agent"] = *agent;
  reply(r, done.value());
  send(sender, r);
}

// Renders absent values as JSON null so the key is always present.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json opt(const std::optional<std::uint32_t>& n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace

Result<std::optional<std::uint32_t>> turn_cap(const Json& frame) {
  const Json* v = member(frame, "parallelism");
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  DV_TRY_ASSIGN(std::uint32_t n, cap_value(*v));
  return std::optional<std::uint32_t>(n);
}

Result<Change<std::uint32_t>> edited_cap(const Json& frame) {
  using Kind = Change<std::uint32_t>::Kind;
  const Json* v = member(frame, "parallelism");
  // An absent key gives a default Change; null gives cleared, with zero as a placeholder value.
  if (!v) return Change<std::uint32_t>{};
  if (v->is_null()) return Change<std::uint32_t>{Kind::cleared, 0};
  DV_TRY_ASSIGN(std::uint32_t n, cap_value(*v));
  return Change<std::uint32_t>{Kind::set, n};
}

Result<std::optional<std::string>> project_dir(const Json& frame) {
  const Json* v = member(frame, "cwd");
  if (!v || v->is_null()) return std::optional<std::string>();
  return dir_value(*v);
}

Result<Change<std::string>> edited_dir(const Json& frame) {
  using Kind = Change<std::string>::Kind;
  const Json* v = member(frame, "cwd");
  if (!v) return Change<std::string>{};
  if (v->is_null()) return Change<std::string>{Kind::cleared, {}};
  DV_TRY_ASSIGN(std::optional<std::string> dir, dir_value(*v));
  // A white-space-only cwd clears the setting just as null does.
  if (!dir) return Change<std::string>{Kind::cleared, {}};
  return Change<std::string>{Kind::set, std::move(*dir)};
}

Result<std::string> existing_dir(const std::string& text) {
  // Empty and relative paths are refused before any file system call.
  if (text.empty() || text.front() != '/') return reda_vovu_zira::fail("cwd must be an absolute path, got '{}'", text);
  struct stat st {};
  // stat follows links, so a link to a directory passes, while a path naming a file or nothing
  // fails.
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return reda_vovu_zira::fail("cwd '{}' is not a directory on this machine", text);
  return text;
}

Result<std::optional<std::string>> optional_profile_id(const Json& frame, std::string_view key) {
  const Json* v = member(frame, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  // The error names the key, e.g. "invalid instance_id"; a validate_id failure keeps its own text.
  if (!v->is_string()) return reda_vovu_zira::fail("invalid {}", key);
  const std::string& id = v->get_ref<const std::string&>();
  DV_TRY(reda_vovu_zira::acp::profile::validate_id(id));
  return std::optional<std::string>(id);
}

// Checks run in the order catalog_id, catalog membership, instance_id, auth_profile_id, cwd,
// parallelism. The first failure answers with its code and nothing is installed.
asio::awaitable<void> install(Ctx ctx, outbox::Sender sender, Json frame) {
  constexpr std::string_view action = "acp_install";
  auto request_id = field(frame, "request_id");
  if (!request_id) co_return;
  auto refuse = [&](std::string_view error, std::string code) { fail(sender, action, *request_id, error, code); };
  auto catalog_id = field(frame, "catalog_id");
  if (!catalog_id) co_return refuse("no catalog_id in the request", "acp_catalog_missing");
  namespace catalog = reda_vovu_zira::acp::catalog;
  if (!catalog::get(*catalog_id)) {
    // An id the catalog left out is refused with the catalog's reason. Any other unknown id is
    // refused with the list of available ids.
    if (auto reason = catalog::left_out(*catalog_id))
      co_return refuse(fmt::format("'{}' is no longer in this node's catalog — {}", *catalog_id, *reason),
                       "acp_catalog_unknown");
    std::string ids;
    // Joins the catalog ids with ", ", e.g. "a, b, c".
    for (const auto& e : catalog::entries()) ids += (ids.empty() ? "" : ", ") + e.id;
    co_return refuse(fmt::format("'{}' is not in this node's catalog ({})", *catalog_id, ids), "acp_catalog_unknown");
  }
  auto instance = optional_profile_id(frame, "instance_id");
  if (!instance) co_return refuse(instance.error(), "acp_instance_invalid");
  auto profile = optional_profile_id(frame, "auth_profile_id");
  if (!profile) co_return refuse(profile.error(), "auth_profile_invalid");
  auto cwd = project_dir(frame);
  if (!cwd) co_return refuse(cwd.error(), "acp_cwd_invalid");
  auto cap = turn_cap(frame);
  if (!cap) co_return refuse(cap.error(), "acp_parallelism_invalid");

  catalog::InstallOptions choices;
  choices.cwd = *cwd;
  choices.parallelism = *cap;
  struct Done {
    types::AcpAgentConfig record;
    types::Installed outcome;
    std::optional<std::string> warning;
  };
  // Everything is captured by value because the job runs on the pool after this coroutine
  // suspends.
  auto job = [events = ctx.events, id = *catalog_id, choices, instance = *instance,
              profile = *profile]() -> Result<Done> {
    DV_TRY_ASSIGN(catalog::Resolved resolved, catalog::install(id, choices));
    // An instance id replaces the catalog id and is appended to the name; for example, name "Foo"
    // with instance "work" becomes "Foo (work)".
    if (instance) {
      resolved.config.name = fmt::format("{} ({})", resolved.config.name, *instance);
      resolved.config.id = *instance;
    }
    // Assigned even when no profile was given, so the installed config's profile is always the
    // frame's choice.
    resolved.config.auth_profile_id = profile;
    DV_TRY_ASSIGN(types::Installed outcome, events->acp_install(resolved.config));
    return Done{std::move(resolved.config), outcome, std::move(resolved.warning)};
  };
  auto done = co_await on_pool(std::move(job), "install");
  if (!done.ok()) co_return fail(sender, action, *request_id, done.error());
  const Done& d = done.value();
  Json agent = Json::object();
  agent["id"] = d.record.id;
  agent["name"] = d.record.name;
  agent["command"] = d.record.command;
  agent["args"] = d.record.args;
  agent["permission"] = opt(d.record.permission);
  agent["auth_profile_id"] = opt(d.record.auth_profile_id);
  if (d.record.parallelism) agent["parallelism"] = *d.record.parallelism;
  Json r = Json::object();
  r["action"] = std::string(action);
  r["request_id"] = *request_id;
  r["agent"] = std::move(agent);
  r["outcome"] = std::string(types::json_text(d.outcome));
  // "starting" is false only when the host reports the agent was already on.
  r["starting"] = d.outcome != types::Installed::already_on;
  if (d.warning) r["warning"] = *d.warning;
  send(sender, r);
}

asio::awaitable<void> uninstall(Ctx ctx, outbox::Sender sender, Json frame) {
  co_await on_agent(
      std::move(ctx), std::move(sender), std::move(frame), "acp_uninstall",
      [](host::RadiEvents& events, const std::string& id) { return events.acp_uninstall(id); },
      [](Json& r, bool removed) { r["removed"] = removed; });
}

asio::awaitable<void> enable(Ctx ctx, outbox::Sender sender, Json frame) {
  // Checked before on_agent, so a bad "enabled" is refused even without an agent id, and is
  // dropped silently without a request_id.
  const Json* on = member(frame, "enabled");
  if (!on || !on->is_boolean()) {
    if (auto request_id = field(frame, "request_id"))
      fail(sender, "acp_enable", *request_id, "enabled must be true or false", "acp_enabled_missing");
    co_return;
  }
  const bool enabled = on->get<bool>();
  // Answers with the requested value once the host has accepted it.
  auto job = [enabled](host::RadiEvents& events, const std::string& id) -> Result<bool> {
    DV_TRY(events.acp_set_enabled(id, enabled));
    return enabled;
  };
  co_await on_agent(std::move(ctx), std::move(sender), std::move(frame), "acp_enable", std::move(job),
                    [](Json& r, bool value) { r["enabled"] = value; });
}

asio::awaitable<void> update(Ctx ctx, outbox::Sender sender, Json frame) {
  co_await on_agent(
      std::move(ctx), std::move(sender), std::move(frame), "acp_update",
      [](host::RadiEvents& events, const std::string& id) { return events.acp_update(id); },
      [](Json& r, const reda_vovu_zira::acp::catalog::pin::Repinned& p) {
        // A reported previous version means the pin moved ("updated", with "previous"); otherwise
        // the pin was already current.
        r["outcome"] = p.previous ? "updated" : "current";
        r["version"] = p.version;
        if (p.previous) r["previous"] = *p.previous;
      });
}

// Each key that is absent keeps its setting. Checks run in the order cwd, parallelism,
// auth_profile_id, permission, and the first invalid one refuses the whole edit.
asio::awaitable<void> edit(Ctx ctx, outbox::Sender sender, Json frame) {
  constexpr std::string_view action = "acp_edit";
  auto request_id = field(frame, "request_id");
  if (!request_id) co_return;
  auto refuse = [&](std::string_view error, std::string code) { fail(sender, action, *request_id, error, code); };
  types::AcpEdit change;
  auto cwd = edited_dir(frame);
  if (!cwd) co_return refuse(cwd.error(), "acp_cwd_invalid");
  change.cwd = std::move(cwd).value();
  auto cap = edited_cap(frame);
  if (!cap) co_return refuse(cap.error(), "acp_parallelism_invalid");
  change.parallelism = cap.value();
  using SKind = Change<std::string>::Kind;
  if (const Json* p = member(frame, "auth_profile_id")) {
    if (p->is_null()) {
      change.auth_profile_id.kind = SKind::cleared;
    } else if (p->is_string() && reda_vovu_zira::acp::profile::validate_id(p->get_ref<const std::string&>()).ok()) {
      change.auth_profile_id = {SKind::set, p->get<std::string>()};
    } else {
      co_return refuse("invalid auth_profile_id", "auth_profile_invalid");
    }
  }
  bool permission_named = false;
  if (const Json* p = member(frame, "permission")) {
    permission_named = true;
    using reda_vovu_zira::acp::client::Permission;
    // Non-string values yield empty text, so only the null branch or a refusal can match them.
    const std::string text = p->is_string() ? p->get<std::string>() : std::string();
    // Null means deny, matching how a missing configured permission is shown in the listing.
    if (p->is_null()) change.permission = Permission::deny;
    else if (p->is_string() && text == "deny") change.permission = Permission::deny;
    else if (p->is_string() && text == "ask") change.permission = Permission::ask;
    else if (p->is_string() && text == "allow") change.permission = Permission::allow;
    else co_return refuse("permission must be deny, ask, allow or null (deny)", "acp_permission_invalid");
  }
  // Permission counts as named whenever the key is present, even as null. A frame naming none of
  // the four keys is refused before the host is called.
  if (change.cwd.kind == SKind::unchanged && change.auth_profile_id.kind == SKind::unchanged &&
      change.parallelism.kind == Change<std::uint32_t>::Kind::unchanged && !permission_named)
    co_return refuse("nothing to change: name cwd, parallelism, permission or auth_profile_id", "acp_edit_empty");

  // Named before the co_await, so a local owns the captured change for
  // the whole edit.
  auto job = [change](host::RadiEvents& events, const std::string& id) { return events.acp_edit(id, change); };
  co_await on_agent(
      std::move(ctx), std::move(sender), std::move(frame), action, std::move(job),
      [](Json& r, const types::AcpAgentConfig& c) {
        // Echoes the resulting configuration. A missing permission shows as "deny", and one that
        // does not parse shows as null.
        r["cwd"] = opt(c.cwd);
        r["parallelism"] = opt(c.parallelism);
        r["auth_profile_id"] = opt(c.auth_profile_id);
        std::optional<std::string> permission = "deny";
        if (c.permission) {
          auto parsed = reda_vovu_zira::acp::client::Permission::parse(*c.permission);
          permission = parsed ? std::optional<std::string>(std::string(parsed->name())) : std::nullopt;
        }
        r["permission"] = opt(permission);
      });
}

asio::awaitable<void> catalog(Ctx ctx, outbox::Sender sender, Json frame) {
  namespace catalog = reda_vovu_zira::acp::catalog;
  // The installed ids are read on the coroutine's own thread; a null host event interface gives
  // none.
  std::vector<std::string> installed = ctx.events ? ctx.events->acp_installed() : std::vector<std::string>{};
  auto fetch = [] { return reda_vovu_zira::acp::registry::fetch_or_none(); };
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, fetch);
  auto fetched = co_await task.join();
  std::optional<std::vector<reda_vovu_zira::acp::registry::Agent>> registry;
  // A failed registry fetch leaves it absent, so each catalog entry describes itself without
  // registry data.
  if (fetched.ok()) registry = std::move(fetched).value();
  Json rows = Json::array();
  for (const catalog::Entry& e : catalog::entries()) {
    Json row = e.describe(registry ? &*registry : nullptr);
    bool is_installed = false;
    // An entry counts as installed when any installed id equals the catalog id exactly; instance
    // ids differ from it.
    for (const std::string& id : installed) is_installed = is_installed || id == e.id;
    row["installed"] = is_installed;
    rows.push_back(std::move(row));
  }
  Json r = Json::object();
  r["action"] = "acp_catalog";
  r["agents"] = std::move(rows);
  if (auto id = field(frame, "request_id")) r["request_id"] = *id;
  send(sender, r);
}

}  // namespace reda_vovu_zira::ws::acp::manage
