/*
 * Looks up object members without throwing and turns a status into its JSON listing form, writing
 * absent identity fields as explicit nulls.
 */
#include "acp/profile/probe/status.hpp"

namespace reda_vovu_zira::acp::profile::probe {

const json::Json* member(const json::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

json::Json to_json(const ProfileStatus& s) {
  json::Json o = json::Json::object();
  o["state"] = s.state;
  o["email"] = s.email ? json::Json(*s.email) : json::Json(nullptr);
  o["organization"] = s.organization ? json::Json(*s.organization) : json::Json(nullptr);
  o["plan"] = s.plan ? json::Json(*s.plan) : json::Json(nullptr);
  // The quota's keys go into this same object, not a nested one.
  if (s.quota) quota::write_into(o, *s.quota);
  return o;
}

}  // namespace reda_vovu_zira::acp::profile::probe
