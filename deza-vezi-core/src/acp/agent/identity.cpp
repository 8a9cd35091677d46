/*
 * Turns a launch spec and adapter text into a binding: a compact JSON text of the spec's command,
 * args, environment, auth profile, working directory, effective permission and adapter, hashed to
 * a sha256 hex digest. The narrow form, binding_of, drops a catalog pin from the args, keeps only
 * environment names that identity_key accepts and cuts the adapter text at its last space; the
 * wide form keeps all three whole. Whether audience() is absent (serving) changes the permission
 * written and is part of the cache key. digest_of keeps one cached digest per thread and hashes
 * again only when an input it read differs.
 */
#include "acp/agent/identity.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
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
  // Outside serving an ask permission binds as "deny"; every other permission binds by its own
  // name.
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
  // Absent optionals are written as JSON null, so an absent profile id or region differs from an
  // empty string.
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
    // Narrow: the text after the last space is dropped, so adapter texts that differ only there
    // share a binding, while the wide binding keeps them apart.
    doc["adapter"] = space == std::string::npos ? *adapter : adapter->substr(0, space);
  }
  return json::compact(doc);
}

namespace {

// Everything the canonical text reads, as it reads it (paths by their bytes),
// with the digest of that text. A generation asks for its binding on every
// dossier it reads or stores, with the same launch each time.
struct Digested {
  bool wide = false;
  bool serving = false;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> auth_profile_id;
  bool has_profile = false;
  profile::provider::Provider provider = profile::provider::Provider::claude;
  std::optional<std::string> region;
  std::string profile_directory;
  std::string cwd;
  std::string_view permission;
  std::optional<std::string> adapter;
  std::string digest;

  // Compares the raw inputs, paths by their native bytes rather than their lossy text, and the
  // profile fields only when a profile is present; any difference forces a fresh hash.
  bool same(const ProcSpec& spec, const std::optional<std::string>& adapter_, bool wide_, bool serving_) const {
    if (wide != wide_ || serving != serving_ || command != spec.command || args != spec.args || env != spec.env ||
        auth_profile_id != spec.auth_profile_id || has_profile != spec.profile.has_value() ||
        cwd != spec.cwd.native() || permission != effective_permission(spec, serving_) || adapter != adapter_)
      return false;
    return !has_profile || (provider == spec.profile->provider && region == spec.profile->region &&
                            profile_directory == spec.profile->directory.native());
  }
};

std::string digest_of(const ProcSpec& spec, const std::optional<std::string>& adapter, bool wide) {
  // Read on every call because it is part of the cache key.
  const bool serving = !audience();
  // One per thread: no lock, and the workers of a node serve few generations.
  thread_local std::optional<Digested> last;
  // One entry only: calls alternating between two specs, or between narrow and wide, hash again
  // each time.
  if (last && last->same(spec, adapter, wide, serving)) return last->digest;
  std::string digest = record::context::sha256_hex(canonical_text(spec, adapter, wide, serving));
  Digested d;
  d.wide = wide;
  d.serving = serving;
  d.command = spec.command;
  d.args = spec.args;
  d.env = spec.env;
  d.auth_profile_id = spec.auth_profile_id;
  d.has_profile = spec.profile.has_value();
  if (spec.profile) {
    d.provider = spec.profile->provider;
    d.region = spec.profile->region;
    d.profile_directory = spec.profile->directory.native();
  }
  d.cwd = spec.cwd.native();
  d.permission = effective_permission(spec, serving);
  d.adapter = adapter;
  d.digest = digest;
  last = std::move(d);
  return digest;
}

}  // namespace

std::string binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter) {
  return digest_of(spec, adapter, false);
}

std::string wide_binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter) {
  return digest_of(spec, adapter, true);
}

}  // namespace reda_vovu_zira::acp::agent::identity
