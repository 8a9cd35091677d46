#include "acp/proto/initialize.hpp"

#include "acp/client/capabilities.hpp"

namespace reda_vovu_zira::acp::proto {

namespace {

Result<std::optional<std::string>> optional_text(const json::Json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("{}.{} must be a string", where, key);
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<InitializeResponse> InitializeResponse::decode(const json::Json& v) {
  if (!v.is_object()) return fail("expected an object");
  InitializeResponse out;
  auto pv = v.find("protocolVersion");
  if (pv == v.end()) return fail("missing field `protocolVersion`");
  auto version = json::as_u64(*pv);
  if (!version || *version > 0xFFFF) return fail("protocolVersion must be an integer from 0 to 65535");
  out.protocol_version = static_cast<std::uint16_t>(*version);

  if (auto caps = v.find("agentCapabilities"); caps != v.end() && !caps->is_null()) {
    if (!caps->is_object()) return fail("agentCapabilities must be an object");
    out.agent_capabilities = *caps;
    if (auto ls = caps->find("loadSession"); ls != caps->end() && !ls->is_null()) {
      if (!ls->is_boolean()) return fail("agentCapabilities.loadSession must be a boolean");
      out.load_session = ls->get<bool>();
    }
  }
  if (auto auth = v.find("authMethods"); auth != v.end() && !auth->is_null()) {
    if (!auth->is_array()) return fail("authMethods must be an array");
    out.auth_methods = *auth;
  }
  if (auto info = v.find("agentInfo"); info != v.end() && !info->is_null()) {
    if (!info->is_object()) return fail("agentInfo must be an object");
    DV_TRY_ASSIGN(out.agent_name, optional_text(*info, "name", "agentInfo"));
    DV_TRY_ASSIGN(out.agent_version, optional_text(*info, "version", "agentInfo"));
  }
  out.raw = v;
  return out;
}

json::Json initialize_params(std::string_view client_name, std::string_view client_version) {
  json::Json info = json::Json::object();
  info["name"] = client_name;
  info["version"] = client_version;
  json::Json params = json::Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["clientCapabilities"] = client::client_capabilities();
  params["clientInfo"] = std::move(info);
  return params;
}

}  // namespace reda_vovu_zira::acp::proto
