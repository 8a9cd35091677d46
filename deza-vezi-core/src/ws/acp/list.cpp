/*
 * Builds the "acp_list" reply from three sources. The first is the status rows from the supplied
 * callback. The second is the configured agents, read on the blocking pool. The third is the
 * adapter registry, fetched only when some row carries a pin. Each switched-off configured agent
 * that is not already among the status rows gets its own row. Every row is rendered by listed and
 * then completed by fill_in from the matching configuration. A failed blocking read never fails
 * the frame: the configured list stays empty or the registry stays absent.
 */
#include "ws/acp/list.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/client/permission.hpp"
#include "acp/profile/provider.hpp"
#include "rt/blocking.hpp"
#include "ws/acp/reply.hpp"

namespace reda_vovu_zira::ws::acp::turn {
namespace {

namespace asio = boost::asio;
using json::Json;

// Turns an empty optional into JSON null, so every listing key is present in each row.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json listed(const types::AcpAgentStatus& row, std::string_view status, const std::vector<registry::Agent>* registry) {
  Json r = Json::object();
  r["id"] = row.id;
  r["name"] = row.name;
  r["status"] = std::string(status);
  r["error"] = or_null(row.error);
  r["agent_info"] = or_null(row.agent_info);
  r["auth_methods"] = row.auth_methods;
  r["auth_profile_id"] = or_null(row.auth_profile_id);
  r["pid"] = or_null(row.pid);
  r["generation"] = or_null(row.generation);
  r["parallelism"] = or_null(row.parallelism);
  r["permission"] = or_null(row.permission);
  const auto& pin = row.pin;
  // With no pin, "version", "min_version" and "obsolete" are all null, not false or absent.
  r["version"] = pin ? Json(pin->version) : Json(nullptr);
  Json latest = nullptr;
  // "latest" needs all four links: a registry was passed, the row has a pin, the pin has an entry
  // with a registry id, and the registry lists that agent with a version. Missing any one of them
  // leaves it null.
  if (pin && registry && pin->entry && pin->entry->registry_id)
    if (const registry::Agent* a = registry::find(*registry, *pin->entry->registry_id); a && a->version)
      latest = *a->version;
  r["latest"] = std::move(latest);
  // A pin that names a minimum version is obsolete, so "obsolete" is true exactly when
  // "min_version" is filled.
  const std::optional<std::string> minimum = pin ? pin->obsolete() : std::nullopt;
  r["min_version"] = or_null(minimum);
  r["obsolete"] = pin ? Json(minimum.has_value()) : Json(nullptr);
  r["cwd"] = or_null(row.cwd);
  return r;
}

// Only a null permission is filled. A configuration without one gives "deny", a parsable one gives
// its canonical name, and an unparsable one leaves null. The profile provider is the first
// compatible one in the order claude, codex, kimi. For example, a configuration compatible with
// codex and kimi gives "codex"; if none is compatible, "auth_profile_supported" is false and the
// provider is null.
void fill_in(Json& row, const types::AcpAgentConfig& configured) {
  if (row["permission"].is_null()) {
    if (!configured.permission) {
      row["permission"] = "deny";
    } else if (auto p = reda_vovu_zira::acp::client::Permission::parse(*configured.permission)) {
      row["permission"] = std::string(p->name());
    }
  }
  if (row["auth_profile_id"].is_null() && configured.auth_profile_id) row["auth_profile_id"] = *configured.auth_profile_id;
  namespace provider = reda_vovu_zira::acp::profile::provider;
  Json first = nullptr;
  for (provider::Provider p : {provider::Provider::claude, provider::Provider::codex, provider::Provider::kimi})
    if (first.is_null() && provider::compatible(p, configured)) first = std::string(provider::text(p));
  row["auth_profile_supported"] = !first.is_null();
  row["auth_profile_provider"] = std::move(first);
}

Json list_frame(Json rows, const std::optional<std::string>& request_id) {
  Json r = Json::object();
  r["action"] = "acp_list";
  r["agents"] = std::move(rows);
  if (request_id) r["request_id"] = *request_id;
  return r;
}

asio::awaitable<void> list(Ctx ctx, outbox::Sender sender, Json frame, StatusRows rows) {
  std::vector<types::AcpAgentStatus> running;
  // An empty callback leaves no status rows, so only disabled agents can be listed.
  if (rows) running = co_await rows();
  auto ex = co_await asio::this_coro::executor;

  auto read_configured = [events = ctx.events] {
    // A null host event interface reads as no configured agents.
    return events ? events->acp_configured() : std::vector<types::AcpAgentConfig>{};
  };
  auto configured_task = rt::spawn_blocking(ex, read_configured);
  auto configured_read = co_await configured_task.join();
  std::vector<types::AcpAgentConfig> configured;
  // A failed read leaves the configuration empty: no disabled rows are added and no row is filled
  // in.
  if (configured_read.ok()) configured = std::move(configured_read).value();

  std::vector<types::AcpAgentStatus> off;
  for (const auto& c : configured) {
    // Enabled agents are skipped here because they appear only through the status rows. A disabled
    // agent that still has a status row is not listed twice.
    if (c.enabled) continue;
    bool listed_already = false;
    for (const auto& r : running) listed_already = listed_already || r.id == c.id;
    if (!listed_already) off.push_back(types::AcpAgentStatus::switched_off(c));
  }

  bool any_pin = false;
  for (const auto& r : running) any_pin = any_pin || r.pin.has_value();
  for (const auto& r : off) any_pin = any_pin || r.pin.has_value();
  std::optional<std::vector<registry::Agent>> registry;
  // Skips the blocking registry fetch when no row has a pin, since only pinned rows use it.
  if (any_pin) {
    auto fetch = [] { return registry::fetch_or_none(); };
    auto task = rt::spawn_blocking(ex, fetch);
    auto fetched = co_await task.join();
    if (fetched.ok()) registry = std::move(fetched).value();
  }

  Json out = Json::array();
  auto add = [&](const types::AcpAgentStatus& row, std::string_view status) {
    Json j = listed(row, status, registry ? &*registry : nullptr);
    // The first configured agent with the row's id completes it; a row with no matching
    // configuration keeps its own nulls.
    for (const auto& c : configured)
      if (c.id == row.id) {
        fill_in(j, c);
        break;
      }
    out.push_back(std::move(j));
  };
  // Status rows come first, "ready" or "error" by their running flag, then disabled rows in
  // configuration order.
  for (const auto& r : running) add(r, r.running ? "ready" : "error");
  for (const auto& r : off) add(r, "disabled");
  send(sender, list_frame(std::move(out), field(frame, "request_id")));
}

}  // namespace reda_vovu_zira::ws::acp::turn
