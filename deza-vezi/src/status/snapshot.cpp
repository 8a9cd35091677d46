/*
 * Turns a status snapshot into its JSON value and pretty document, and merges the configured ACP
 * agents with what the running node says of them. Every enum becomes its name through a name_of
 * overload. Each tagged section writes "state" first and adds only the fields that state uses,
 * such as a version when available or an error when unreadable, unreachable or no_server. Optional
 * values go out as null rather than being dropped. acp_agents keeps configuration order and fills
 * in node facts only when a live list is passed.
 */
#include "status/snapshot.hpp"

#include "status/live.hpp"

namespace deza_vezi::status::snapshot {
namespace {

using reda_vovu_zira::json::Json;

// An empty optional becomes JSON null, so its key still appears in the object; a filled one
// converts the value it holds.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Each name_of leaves its last enumerator to the return after the switch, so a value outside the
// enum also maps to that last name instead of to nothing.
std::string_view name_of(Update::State s) {
  switch (s) {
    case Update::State::latest: return "latest";
    case Update::State::available: return "available";
    case Update::State::unchecked: break;
  }
  return "unchecked";
}

std::string_view name_of(Pairing::State s) {
  switch (s) {
    case Pairing::State::unpaired: return "unpaired";
    case Pairing::State::paired: return "paired";
    case Pairing::State::feature_off: return "feature_off";
    case Pairing::State::rejected: return "rejected";
    case Pairing::State::unreadable: break;
  }
  return "unreadable";
}

std::string_view name_of(ModelState::State s) {
  switch (s) {
    case ModelState::State::disabled: return "disabled";
    case ModelState::State::unconfigured: return "unconfigured";
    case ModelState::State::unknown_model: return "unknown_model";
    case ModelState::State::not_downloaded: return "not_downloaded";
    case ModelState::State::ready: return "ready";
    case ModelState::State::no_server: return "no_server";
    case ModelState::State::not_built: break;
  }
  return "not_built";
}

std::string_view name_of(Transcribe::State s) {
  switch (s) {
    case Transcribe::State::disabled: return "disabled";
    case Transcribe::State::ready: return "ready";
    case Transcribe::State::not_downloaded: return "not_downloaded";
    case Transcribe::State::not_built: break;
  }
  return "not_built";
}

std::string_view name_of(RunState s) {
  switch (s) {
    case RunState::running: return "running";
    case RunState::stale: return "stale";
    case RunState::stopped: break;
  }
  return "stopped";
}

Json update_json(const Update& u) {
  Json j = Json::object();
  j["state"] = name_of(u.state);
  // "version" exists only in the available state; a latest or unchecked update carries just its
  // "state".
  if (u.state == Update::State::available) j["version"] = u.version;
  return j;
}

Json pairing_json(const Pairing& p) {
  Json j = Json::object();
  j["state"] = name_of(p.state);
  if (p.state == Pairing::State::unreadable) j["error"] = p.error;
  return j;
}

Json model_json(const ModelState& m) {
  Json j = Json::object();
  j["state"] = name_of(m.state);
  // The model name is written for every state but disabled and unconfigured, and the error only
  // for no_server: not_downloaded, for example, gives state and model but no error.
  if (m.state != ModelState::State::disabled && m.state != ModelState::State::unconfigured) j["model"] = m.model;
  if (m.state == ModelState::State::no_server) j["error"] = m.error;
  return j;
}

Json agent_json(const std::optional<Agent>& a) {
  // With no matching agent record, the whole entry is null rather than an empty object.
  if (!a) return nullptr;
  Json j = Json::object();
  j["name"] = a->name;
  j["model"] = opt(a->model);
  // The scope was fixed earlier from the record's device pin: this_device only when the record is
  // pinned to this device id.
  j["scope"] = a->scope == Scope::this_device ? "this_device" : "any_device";
  return j;
}

Json agents_json(const Agents& a) {
  Json j = Json::object();
  // Only the checked state carries inference and transcribe entries; unpaired has nothing but its
  // state.
  switch (a.state) {
    case Agents::State::unpaired: j["state"] = "unpaired"; break;
    case Agents::State::unreachable:
      j["state"] = "unreachable";
      j["error"] = a.error;
      break;
    case Agents::State::checked:
      j["state"] = "checked";
      j["inference"] = agent_json(a.inference);
      j["transcribe"] = agent_json(a.transcribe);
      break;
  }
  return j;
}

Json acp_agent_json(const AcpAgent& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["generation"] = opt(a.generation);
  j["name"] = a.name;
  j["enabled"] = a.enabled;
  j["permission"] = a.permission;
  j["parallelism"] = opt(a.parallelism);
  j["command"] = a.command;
  j["args"] = a.args;
  j["cwd"] = opt(a.cwd);
  j["state"] = opt(a.state);
  j["error"] = opt(a.error);
  j["agent_info"] = opt(a.agent_info);
  return j;
}

Json runtime_json(const Runtime& r) {
  Json j = Json::object();
  j["state"] = name_of(r.state);
  j["pid"] = opt(r.pid);
  j["ws"] = opt(r.ws);
  j["started_at"] = opt(r.started_at);
  j["updated_at"] = opt(r.updated_at);
  j["model"] = opt(r.model);
  j["decision"] = opt(r.decision);
  j["transcribe"] = opt(r.transcribe);
  j["last_tool"] = opt(r.last_tool);
  j["last_tool_at"] = opt(r.last_tool_at);
  j["inference_in_flight"] = r.inference_in_flight;
  j["last_inference_at"] = opt(r.last_inference_at);
  j["transcribe_in_flight"] = r.transcribe_in_flight;
  j["last_transcribe_at"] = opt(r.last_transcribe_at);
  j["acp_in_flight"] = r.acp_in_flight;
  j["last_acp_at"] = opt(r.last_acp_at);
  return j;
}

}  // namespace

bool is_paired(const Pairing& p) {
  return p.state == Pairing::State::paired || p.state == Pairing::State::feature_off;
}

Json to_json(const Snapshot& s) {
  Json j = Json::object();
  j["taken_at"] = s.taken_at;
  j["version"] = s.version;
  j["update"] = update_json(s.update);
  j["api_url"] = s.api_url;
  j["device_name"] = s.device_name;
  j["device_id"] = s.device_id;
  j["paired"] = s.paired;
  j["pairing"] = pairing_json(s.pairing);
  j["keychain"] = Json{{"store", s.keychain.store}, {"entry", s.keychain.entry}};
  j["inference"] = model_json(s.inference);
  j["decision"] = model_json(s.decision);
  Json t = Json::object();
  t["state"] = name_of(s.transcribe.state);
  // Unlike model_json, the transcription model is written in every state.
  t["model"] = s.transcribe.model;
  j["transcribe"] = std::move(t);
  Json d = Json::object();
  // diarization.available is not written, so the document shows only the on flag and the model
  // name.
  d["on"] = s.diarization.on;
  d["model"] = s.diarization.model;
  j["diarization"] = std::move(d);
  Json tools = Json::object();
  tools["enabled"] = s.tools.enabled;
  tools["servers"] = s.tools.servers;
  tools["servers_enabled"] = s.tools.servers_enabled;
  j["tools"] = std::move(tools);
  Json acp = Json::object();
  acp["enabled"] = s.acp.enabled;
  acp["agents"] = Json::array();
  // Agents keep the snapshot's order; an empty list still gives an empty array, never null.
  for (const auto& a : s.acp.agents) acp["agents"].push_back(acp_agent_json(a));
  j["acp"] = std::move(acp);
  j["secrets"] = s.secrets;
  Json service = Json::object();
  service["state"] = s.service.state;
  service["warning"] = opt(s.service.warning);
  j["service"] = std::move(service);
  j["agents"] = agents_json(s.agents);
  Json hw;
  // The hardware section is filled by the hw library's own to_json into a fresh value.
  reda_vovu_zira::hw::to_json(hw, s.hardware);
  j["hardware"] = std::move(hw);
  j["runtime"] = runtime_json(s.runtime);
  return j;
}

std::string document(const Snapshot& s) { return reda_vovu_zira::json::pretty(to_json(s)) + "\n"; }

std::vector<AcpAgent> acp_agents(const std::vector<ConfiguredAcpAgent>& configured,
                                 const std::optional<std::vector<LiveAcpAgent>>& live) {
  std::vector<AcpAgent> out;
  out.reserve(configured.size());
  for (const auto& c : configured) {
    AcpAgent a;
    a.id = c.id;
    a.name = c.name;
    a.enabled = c.enabled;
    // An agent with no permission in its configuration reads as "deny".
    a.permission = c.permission.value_or("deny");
    a.parallelism = c.parallelism;
    a.command = c.command;
    a.args = c.args;
    a.cwd = c.cwd;
    // Without a live list, generation, error, agent_info and state all stay null for every agent.
    if (live) {
      const LiveAcpAgent* seen = nullptr;
      // The first live entry with the same id is used; any later entry with that id is ignored.
      for (const auto& l : *live)
        if (l.id == c.id) {
          seen = &l;
          break;
        }
      if (seen) {
        a.generation = seen->generation;
        a.error = seen->error;
        a.agent_info = seen->agent_info;
      }
      // A disabled agent gets no state even with a live list. An enabled agent the node does not
      // list reads "not started"; otherwise agent_state decides from running and error.
      if (c.enabled) a.state = seen ? std::string(agent_state(seen->running, seen->error)) : "not started";
      // A launch in progress has no error: its row's text is the state itself.
      if (a.state == "starting") a.error.reset();
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace deza_vezi::status::snapshot
