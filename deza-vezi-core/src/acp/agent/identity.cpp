#include "acp/agent/identity.hpp"

#include <algorithm>
#include <vector>

#include "acp/catalog/pin.hpp"
#include "acp/proc_spec.hpp"
#include "acp/profile/environment.hpp"
#include "acp/profile/provider.hpp"
#include "acp/record/context.hpp"
#include "acp/source.hpp"
#include "json.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::agent::identity {

namespace {

json::Json path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

}  // namespace

std::string_view effective_permission(const ProcSpec& spec, bool serving) {
  if (spec.permission == client::Permission::ask && !serving) return "deny";
  return spec.permission.name();
}

std::string canonical_text(const ProcSpec& spec, const std::optional<std::string>& adapter, bool wide, bool serving) {
  json::Json doc = json::Json::object();
  doc["command"] = spec.command;
  std::vector<std::string> args = spec.args;
  if (!wide)
    if (auto pin = catalog::pin::pin_of(spec.args)) args = pin->unpinned();
  doc["args"] = args;
  // std::map already orders the names by their bytes.
  json::Json env = json::Json::object();
  for (const auto& [name, value] : spec.env)
    if (wide || profile::environment::identity_key(name)) env[name] = value;
  doc["environment"] = std::move(env);
  doc["profile_id"] = spec.auth_profile_id ? json::Json(*spec.auth_profile_id) : json::Json(nullptr);
  if (spec.profile) {
    json::Json prof = json::Json::object();
    prof["provider"] = std::string(profile::provider::text(spec.profile->provider));
    prof["region"] = spec.profile->region ? json::Json(*spec.profile->region) : json::Json(nullptr);
    prof["directory"] = path_text(spec.profile->directory);
    doc["profile"] = std::move(prof);
  } else {
    doc["profile"] = nullptr;
  }
  doc["cwd"] = path_text(spec.cwd);
  doc["permission"] = std::string(effective_permission(spec, serving));
  if (!adapter) {
    doc["adapter"] = nullptr;
  } else if (wide) {
    doc["adapter"] = *adapter;
  } else {
    auto space = adapter->rfind(' ');
    doc["adapter"] = space == std::string::npos ? *adapter : adapter->substr(0, space);
  }
  return json::compact(doc);
}

std::string binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter) {
  return record::context::sha256_hex(canonical_text(spec, adapter, false, !audience()));
}

std::string wide_binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter) {
  return record::context::sha256_hex(canonical_text(spec, adapter, true, !audience()));
}

}  // namespace reda_vovu_zira::acp::agent::identity
