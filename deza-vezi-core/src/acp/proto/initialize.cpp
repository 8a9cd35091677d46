/*
 * Decodes the agent's answer to "initialize" into an InitializeResponse and builds the params the
 * node sends with that request. `decode` insists on a usable protocolVersion and fails when
 * authMethods or agentInfo have the wrong type. An agentCapabilities object that does not read as
 * expected is dropped instead, so the handshake goes on with nothing supported. The helpers in the
 * anonymous namespace only check types; they convert nothing, except `optional_text`.
 */
#include "acp/proto/initialize.hpp"

#include "acp/client/capabilities.hpp"

namespace reda_vovu_zira::acp::proto {

namespace {

// An absent or null key gives an empty optional; any other non-string fails with the dotted path,
// e.g. "agentInfo.name must be a string".
Result<std::optional<std::string>> optional_text(const json::Json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("{}.{} must be a string", where, key);
  return std::optional<std::string>(it->get<std::string>());
}

// True when the member could be read as a boolean: absent, null or boolean; {"image": 1} gives
// false.
bool optional_bool(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_boolean();
}

// Readable only as an object whose "close" is absent, null or an object; {"close": true} makes the
// whole of sessionCapabilities count as empty.
bool readable_session_capabilities(const json::Json& sc) {
  if (!sc.is_object()) return false;
  auto close = sc.find("close");
  return close == sc.end() || close->is_null() || close->is_object();
}

// "agentCapabilities" when it reads as the protocol's object: loadSession a
// boolean, promptCapabilities an object of booleans; none when absent or
// unreadable (both count as nothing supported).
std::optional<json::Json> readable_agent_capabilities(const json::Json& v) {
  auto caps = v.find("agentCapabilities");
  if (caps == v.end() || !caps->is_object()) return std::nullopt;
  if (!optional_bool(*caps, "loadSession")) return std::nullopt;
  if (auto pc = caps->find("promptCapabilities"); pc != caps->end() && !pc->is_null()) {
    if (!pc->is_object()) return std::nullopt;
    for (const char* key : {"image", "audio", "embeddedContext"})
      if (!optional_bool(*pc, key)) return std::nullopt;
  }
  // Erasing a null loadSession from the copy lets `decode` read it with a default of false instead
  // of meeting a null.
  json::Json out = *caps;
  if (auto ls = out.find("loadSession"); ls != out.end() && ls->is_null()) out.erase(ls);
  return out;
}

}  // namespace

Result<InitializeResponse> InitializeResponse::decode(const json::Json& v) {
  if (!v.is_object()) return fail("expected an object");
  InitializeResponse out;
  auto pv = v.find("protocolVersion");
  if (pv == v.end()) return fail("missing field `protocolVersion`");
  auto version = json::as_u64(*pv);
  // A value above 65535 fails here rather than being cut down by the cast below; 65536 is
  // rejected.
  if (!version || *version > 0xFFFF) return fail("protocolVersion must be an integer from 0 to 65535");
  out.protocol_version = static_cast<std::uint16_t>(*version);

  if (auto caps = readable_agent_capabilities(v)) {
    out.agent_capabilities = *caps;
    out.load_session = caps->value("loadSession", false);
    if (auto pc = caps->find("promptCapabilities"); pc != caps->end() && pc->is_object())
      out.prompt_capabilities = *pc;
    // {"close": {}} sets supports_close, {"close": null} does not, and an unreadable
    // sessionCapabilities leaves it false.
    if (auto sc = caps->find("sessionCapabilities"); sc != caps->end() && readable_session_capabilities(*sc))
      out.supports_close = sc->contains("close") && !(*sc)["close"].is_null();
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
  // Keeps every member of the answer, including those not decoded above.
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
